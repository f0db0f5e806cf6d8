#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-19 (ASan and UBSan, in build-fuzz)
# and runs each target for SECONDS from the checked-in corpus, both at once.
# Fails when either target reports a finding (crash, hang, leak, undefined
# behaviour, memory blow-up); the input that caused it is kept under
# build-fuzz/artifacts/. scripts/test.sh runs this with 60 seconds.
#
#   scripts/fuzz.sh [SECONDS [WORKDIR]]
#
# The corpus is copied to WORKDIR (default: a temporary directory, removed
# afterwards), so fuzzing never changes the tree. Pass the same WORKDIR again
# to continue a long run from the corpus it has grown.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
workdir=${2:-}
targets=(reader pax)

CXX=clang++-19 cmake -S . -B build-fuzz -G Ninja -DCAIRN_FUZZ=ON -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz --target "${targets[@]/#/fuzz_}"

if [ -z "$workdir" ]; then
  workdir=$(mktemp -d)
  trap 'rm -rf "$workdir"' EXIT
fi
artifacts=$PWD/build-fuzz/artifacts
mkdir -p "$artifacts"

pids=()
for t in "${targets[@]}"; do
  mkdir -p "$workdir/$t"
  cp -n tests/fuzz/corpus/$t/* "$workdir/$t/" 2>/dev/null || true
  # -timeout: an input taking 10 s is a hang; -rss_limit_mb: memory that
  # grows with declared sizes shows as a finding rather than a slow machine.
  build-fuzz/tests/fuzz/fuzz_$t "$workdir/$t" -dict=tests/fuzz/tar.dict \
    -max_total_time="$seconds" -max_len=262144 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$t-" \
    >"$workdir/$t.log" 2>&1 &
  pids+=($!)
done

status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if ! wait "${pids[$i]}"; then
    status=1
    echo "fuzz_$t: FINDING; input kept in $artifacts/" >&2
    grep -A40 -m1 -E '^==[0-9]+==|runtime error|fuzz_[a-z]+: |deadly signal|timeout' \
      "$workdir/$t.log" >&2 || tail -40 "$workdir/$t.log" >&2
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$workdir/$t.log")
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$workdir/$t.log" | tail -1)
  echo "fuzz_$t: ${execs:-?} executions in ${seconds} s, ${cov:-no coverage line}," \
    "corpus $(ls "$workdir/$t" | wc -l) inputs"
done
exit $status
