#!/usr/bin/env bash
# Builds cairn and runs every test: unit tests and end-to-end tests against
# GNU tar, bsdtar and Python's tarfile. Installs the Debian packages the
# tests need when they are missing (as root, or through sudo).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(g++ cmake ninja-build libgtest-dev tar libarchive-tools python3 strace)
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
