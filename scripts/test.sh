#!/usr/bin/env bash
# Builds cairn and runs every test: unit tests and end-to-end tests against
# GNU tar, bsdtar and Python's tarfile, then the same suite built with
# AddressSanitizer and UndefinedBehaviorSanitizer, then each fuzz target for
# 60 seconds (scripts/fuzz.sh). Installs the Debian packages the tests need
# when they are missing (as root, or through sudo).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake ninja-build libgtest-dev tar libarchive-tools python3 strace time
          clang-19 libclang-rt-19-dev)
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

cmake -S . -B build -G Ninja >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure --timeout 900 -j2

# The whole suite again with the sanitizers; the end-to-end tests then run
# the sanitized binary. Any report ends the process with a status no test
# expects, besides the report on standard error.
cmake -S . -B build-asan -G Ninja -DCAIRN_SANITIZE=ON >/dev/null
cmake --build build-asan
ASAN_OPTIONS=detect_leaks=1:exitcode=86 UBSAN_OPTIONS=print_stacktrace=1:exitcode=87 \
  ctest --test-dir build-asan --output-on-failure --timeout 900 -j2

# Each fuzz target for a minute from the checked-in corpus; a finding fails.
scripts/fuzz.sh 60
