#!/usr/bin/env bash
# Builds cairn and runs every test: unit tests and end-to-end tests against
# GNU tar, bsdtar and Python's tarfile, then the same suite built with
# AddressSanitizer and UndefinedBehaviorSanitizer, a clang build that checks
# the mutex marks (-Wthread-safety), the threaded tests under
# ThreadSanitizer, then each fuzz target for 60 seconds (scripts/fuzz.sh). Installs the Debian packages the tests need
# when they are missing (as root, or through sudo). Warnings are errors, and
# the tree must be formatted by its .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake ninja-build libgtest-dev tar libarchive-tools cpio python3 strace git
          time xz-utils zstd clang-19 libclang-rt-19-dev clang-format dpkg-dev lintian devscripts
          man-db acl e2fsprogs)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  as_root=()
  [ "$(id -u)" -eq 0 ] || as_root=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${as_root[@]}" apt-get install -y "${missing[@]}" </dev/null ||
    { "${as_root[@]}" apt-get update </dev/null && "${as_root[@]}" apt-get install -y "${missing[@]}" </dev/null; }
fi

# Formatting: every C++ file as .clang-format says.
unformatted=()
while IFS= read -r f; do
  clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || unformatted+=("$f")
done < <(git ls-files '*.cc' '*.h')
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "not formatted by .clang-format (run clang-format -i): ${unformatted[*]}" >&2
  exit 1
fi

cmake -S . -B build -G Ninja -DCAIRN_WERROR=ON >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure --timeout 900 -j4

# The whole suite again with the sanitizers; the end-to-end tests then run
# the sanitized binary. Any report ends the process with a status no test
# expects, besides the report on standard error.
cmake -S . -B build-asan -G Ninja -DCAIRN_SANITIZE=ON -DCAIRN_WERROR=ON >/dev/null
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1:exitcode=86 UBSAN_OPTIONS=print_stacktrace=1:exitcode=87 \
  ctest --test-dir build-asan --output-on-failure --timeout 900 -j4

# The mutex marks, checked by clang over the tool and the tests: a shared
# field touched without the mutex that guards it does not build. Built
# only; the suite has run above.
CXX=clang++-19 cmake -S . -B build-tsa -G Ninja -DCAIRN_THREAD_SAFETY=ON -DCAIRN_WERROR=ON \
  -DBUILD_TESTING=ON >/dev/null
cmake --build build-tsa

# The unit tests and the differential test of parallel against sequential
# runs, built with ThreadSanitizer: a data race fails them.
cmake -S . -B build-tsan -G Ninja -DCAIRN_TSAN=ON -DCAIRN_WERROR=ON >/dev/null
cmake --build build-tsan
export TSAN_OPTIONS=halt_on_error=1:exitcode=66
build-tsan/tests/cairn_tests --gtest_brief=1
(cd tests && CAIRN="$PWD/../build-tsan/cairn" TZ=UTC python3 -m unittest e2e_parallel e2e_threads.ChangingTree e2e_threads.MovedDirectory \
  e2e_threads.DescriptorLimit e2e_output.PreviousArchiveKept e2e_stops)
unset TSAN_OPTIONS

# Each fuzz target for a minute from the checked-in corpus; a finding fails.
scripts/fuzz.sh 60

echo "all tests passed"
