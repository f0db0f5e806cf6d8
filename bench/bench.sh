#!/usr/bin/env bash
# Times archive creation by cairn against GNU tar on a tree of 50,000 small
# files and on one 2 GiB file, measures peak memory and counts system calls.
# Usage: bench/bench.sh            (trees and results go to bench/work/)
# Env:   RUNS (default 10) timed runs per command; WARMUP (default 2).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
work=$here/work
build=$root/build-bench
results=$work/results
runs=${RUNS:-10}
warmup=${WARMUP:-2}

need=()
command -v hyperfine >/dev/null || need+=(hyperfine)
command -v strace >/dev/null || need+=(strace)
[ -x /usr/bin/time ] || need+=(time)
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
if [ ${#need[@]} -gt 0 ]; then
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get install -y "${need[@]}" </dev/null ||
    { "${as_root[@]}" apt-get update </dev/null &&
      "${as_root[@]}" apt-get install -y "${need[@]}" </dev/null; }
fi

echo "== building cairn (Release) in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
ninja -C "$build" cairn >/dev/null
cairn=$build/cairn

echo "== trees in $work (reused when present)"
python3 "$here/make_trees.py" "$work"
rm -rf "$results"
mkdir -p "$results"

# GNU tar runs from / with the relative path, so both tools write the same
# member names (cairn strips the leading '/' of an absolute source).
rel=${work#/}
c_small=$work/cairn-small.tar
t_small=$work/gnutar-small.tar
c_big=$work/cairn-big.tar
t_big=$work/gnutar-big.tar
cleanup() { rm -f "$c_small" "$t_small" "$c_big" "$t_big" "$work"/mem-*.tar "$work"/strace-*.tar; }
trap cleanup EXIT

# Each run starts with no archive and no dirty pages left by the last one,
# so write-back of an earlier run is never timed.
prep() { echo "sh -c 'rm -f $1; sync'"; }

echo "== timing (hyperfine, warmup $warmup, $runs runs)"
hyperfine -N --warmup "$warmup" --runs "$runs" --export-json "$results/time.json" \
  --prepare "$(prep "$c_small")" -n cairn-small "$cairn -cf $c_small $work/small" \
  --prepare "$(prep "$t_small")" -n gnutar-small "tar -cf $t_small -C / $rel/small" \
  --prepare "$(prep "$c_big")" -n cairn-big "$cairn -cf $c_big $work/big" \
  --prepare "$(prep "$t_big")" -n gnutar-big "tar -cf $t_big -C / $rel/big"

echo "== same members from both tools"
python3 - "$c_small" "$t_small" <<'EOF'
import sys, tarfile
def members(path):
    with tarfile.open(path) as tf:
        return sorted((m.name.rstrip("/"), m.size, m.type) for m in tf)
a, b = members(sys.argv[1]), members(sys.argv[2])
if a != b:
    sys.exit(f"archives differ: {len(a)} vs {len(b)} members")
print(f"{len(a)} members alike")
EOF
rm -f "$c_small" "$t_small" "$c_big" "$t_big"

echo "== peak memory (/usr/bin/time -f %M, KiB, 5 runs each)"
for tree in empty small big; do
  for tool in cairn gnutar; do
    out=$work/mem-$tool-$tree.tar
    for _ in 1 2 3 4 5; do
      rm -f "$out"
      if [ $tool = cairn ]; then
        /usr/bin/time -a -o "$results/mem-$tool-$tree.txt" -f %M "$cairn" -cf "$out" "$work/$tree"
      else
        /usr/bin/time -a -o "$results/mem-$tool-$tree.txt" -f %M tar -cf "$out" -C / "$rel/$tree"
      fi
    done
    rm -f "$out"
  done
done

# Resident size moves by a few pages from run to run; the heap's peak does not.
if command -v valgrind >/dev/null; then
  echo "== heap peak (valgrind massif)"
  for tree in empty big; do
    valgrind -q --tool=massif --massif-out-file="$results/massif-$tree.out" \
      "$cairn" -cf "$work/mem-cairn-$tree.tar" "$work/$tree"
    rm -f "$work/mem-cairn-$tree.tar"
  done
fi

echo "== system calls (strace -c -f) on the small-file tree"
strace -c -f -o "$results/strace-cairn.txt" "$cairn" -cf "$work/strace-cairn.tar" "$work/small"
strace -c -f -o "$results/strace-gnutar.txt" tar -cf "$work/strace-gnutar.tar" -C / "$rel/small"
rm -f "$work"/strace-*.tar

echo
echo "cairn at $(git -C "$root" describe --always --dirty 2>/dev/null || echo unknown)," \
  "$(tar --version | head -1), $(nproc) cores, kernel $(uname -r)"
python3 "$here/summary.py" "$results"
