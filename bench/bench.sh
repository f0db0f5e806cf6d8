#!/usr/bin/env bash
# Benchmarks cairn against GNU tar: archive creation and extraction on a tree
# of 50,000 small files and on one 2 GiB file, and the extraction of a sparse
# 4 GiB file holding 64 MiB of data. Measures time, peak memory and system
# calls.
# Usage: bench/bench.sh [create|extract|sparse|scaling|cold|workloads|replace|memory|all]
#        (default all, which leaves out memory; trees and results go to bench/work/)
# Env:   RUNS (default 10) timed runs per command; WARMUP (default 2);
#        REV, a commit to build from a clean copy instead of the working tree.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
work=$here/work
build=$root/build-bench
results=$work/results
runs=${RUNS:-10}
warmup=${WARMUP:-2}
part=${1:-all}
case $part in
  create | extract | sparse | scaling | cold | workloads | replace | memory | all) ;;
  *)
    echo "usage: $0 [create|extract|sparse|scaling|cold|workloads|replace|memory|all]" >&2
    exit 2
    ;;
esac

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

# With REV set, a clean copy of that commit is built, so edits in progress
# in the working tree are not measured.
if [ -n "${REV:-}" ]; then
  measured=$(git -C "$root" rev-parse --short "$REV^{commit}")
  source=$build/rev-source
  build=$build/rev
  rm -rf "$source"
  mkdir -p "$source"
  git -C "$root" archive "$measured" | tar -x -C "$source"
else
  measured=$(git -C "$root" describe --always --dirty 2>/dev/null || echo unknown)
  source=$root
fi
echo "== building cairn $measured (Release) in $build"
cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
ninja -C "$build" cairn >/dev/null
cairn=$build/cairn

# The memory part needs none of the trees, only its own archive.
if [ "$part" != memory ]; then
  echo "== trees in $work (reused when present)"
  python3 "$here/make_trees.py" "$work"
fi
mkdir -p "$results"

# GNU tar runs from / with the relative path, so both tools write the same
# member names (cairn strips the leading '/' of an absolute source).
rel=${work#/}
c_small=$work/cairn-small.tar
t_small=$work/gnutar-small.tar
c_big=$work/cairn-big.tar
t_big=$work/gnutar-big.tar
x_dest_c=$work/x-cairn
x_dest_t=$work/x-gnutar
cleanup() {
  rm -f "$c_small" "$t_small" "$c_big" "$t_big" "$work"/mem-*.tar "$work"/strace-*.tar \
    "$work"/x-*.tar
  rm -rf "$x_dest_c" "$x_dest_t"
}
trap cleanup EXIT

# Each run starts with no archive and no dirty pages left by the last one,
# so write-back of an earlier run is never timed.
prep() { echo "sh -c 'rm -f $1; sync'"; }
# The same for extraction: an empty destination and nothing left to write.
fresh() { echo "sh -c 'rm -rf $1 && mkdir $1 && sync'"; }
make_fresh() { rm -rf "$1" && mkdir "$1"; }

# Extracts archive $2 into the empty directory $3 with tool $1; any further
# arguments go before the command (a measuring wrapper). cairn extracts into
# its working directory.
extract_with() {
  local tool=$1 archive=$2 dest=$3
  shift 3
  make_fresh "$dest"
  if [ "$tool" = cairn ]; then
    (cd "$dest" && "$@" "$cairn" -xf "$archive")
  else
    "$@" tar -xf "$archive" -C "$dest"
  fi
}

# Peak resident set (KiB), 5 runs of each tool on each of the named archives.
peak_memory() {
  local out=$1
  shift
  local name archive tool
  for name in "$@"; do
    archive=$work/x-$name.tar
    for tool in cairn gnutar; do
      for _ in 1 2 3 4 5; do
        extract_with $tool "$archive" "$work/x-$tool" \
          /usr/bin/time -a -o "$out/mem-$tool-$name.txt" -f %M
      done
    done
  done
  rm -rf "$x_dest_c" "$x_dest_t"
}

# The heap's peak, which does not move by pages from run to run as the
# resident size does.
heap_peak() {
  local out=$1
  shift
  command -v valgrind >/dev/null || return 0
  local name
  for name in "$@"; do
    extract_with cairn "$work/x-$name.tar" "$x_dest_c" \
      valgrind -q --tool=massif --massif-out-file="$out/massif-$name.out"
  done
  rm -rf "$x_dest_c"
}

# System calls of one extraction of x-$2.tar by each tool; counts go to $1.
count_calls() {
  local out=$1 name=$2 tool
  for tool in cairn gnutar; do
    extract_with $tool "$work/x-$name.tar" "$work/x-$tool" \
      strace -c -f -o "$out/strace-$tool-$name.txt"
  done
  rm -rf "$x_dest_c" "$x_dest_t"
}

run_create() {
  local out=$results/create
  rm -rf "$out"
  mkdir -p "$out"

  echo "== creation: timing (hyperfine, warmup $warmup, $runs runs)"
  hyperfine -N --warmup "$warmup" --runs "$runs" --export-json "$out/time.json" \
    --prepare "$(prep "$c_small")" -n cairn-small "$cairn -cf $c_small $work/small" \
    --prepare "$(prep "$t_small")" -n gnutar-small "tar -cf $t_small -C / $rel/small" \
    --prepare "$(prep "$c_big")" -n cairn-big "$cairn -cf $c_big $work/big" \
    --prepare "$(prep "$t_big")" -n gnutar-big "tar -cf $t_big -C / $rel/big"

  echo "== creation: same members from both tools"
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

  echo "== creation: peak memory (/usr/bin/time -f %M, KiB, 5 runs each)"
  for tree in empty small big; do
    for tool in cairn gnutar; do
      mem=$work/mem-$tool-$tree.tar
      for _ in 1 2 3 4 5; do
        rm -f "$mem"
        if [ $tool = cairn ]; then
          /usr/bin/time -a -o "$out/mem-$tool-$tree.txt" -f %M "$cairn" -cf "$mem" "$work/$tree"
        else
          /usr/bin/time -a -o "$out/mem-$tool-$tree.txt" -f %M tar -cf "$mem" -C / "$rel/$tree"
        fi
      done
      rm -f "$mem"
    done
  done

  # Resident size moves by a few pages from run to run; the heap's peak does not.
  if command -v valgrind >/dev/null; then
    echo "== creation: heap peak (valgrind massif)"
    for tree in empty big; do
      valgrind -q --tool=massif --massif-out-file="$out/massif-$tree.out" \
        "$cairn" -cf "$work/mem-cairn-$tree.tar" "$work/$tree"
      rm -f "$work/mem-cairn-$tree.tar"
    done
  fi

  echo "== creation: system calls (strace -c -f) on the small-file tree"
  strace -c -f -o "$out/strace-cairn.txt" "$cairn" -cf "$work/strace-cairn.tar" "$work/small"
  strace -c -f -o "$out/strace-gnutar.txt" tar -cf "$work/strace-gnutar.tar" -C / "$rel/small"
  rm -f "$work"/strace-*.tar
}

run_extract() {
  local out=$results/extract
  rm -rf "$out"
  mkdir -p "$out"
  local tree
  echo "== extraction: archiving the trees with GNU tar"
  for tree in empty small big; do
    tar -cf "$work/x-$tree.tar" -C / "$rel/$tree"
  done
  tar -tf "$work/x-small.tar" | wc -l >"$out/members-small.txt"

  # GNU tar as root also restores each file's owner, mode and times, which
  # cairn does not do; the plain run leaves those out, for comparison.
  echo "== extraction: timing (hyperfine, warmup $warmup, $runs runs)"
  hyperfine -N --warmup "$warmup" --runs "$runs" --export-json "$out/time.json" \
    --prepare "$(fresh "$x_dest_c")" -n cairn-small \
    "env -C $x_dest_c $cairn -xf $work/x-small.tar" \
    --prepare "$(fresh "$x_dest_t")" -n gnutar-small \
    "tar -xf $work/x-small.tar -C $x_dest_t" \
    --prepare "$(fresh "$x_dest_t")" -n gnutar-plain-small \
    "tar -xf $work/x-small.tar -C $x_dest_t --no-same-owner --no-same-permissions -m" \
    --prepare "$(fresh "$x_dest_c")" -n cairn-big \
    "env -C $x_dest_c $cairn -xf $work/x-big.tar" \
    --prepare "$(fresh "$x_dest_t")" -n gnutar-big \
    "tar -xf $work/x-big.tar -C $x_dest_t"

  echo "== extraction: both tools give back the trees"
  cmp "$work/big/file" "$x_dest_c/$rel/big/file"
  cmp "$work/big/file" "$x_dest_t/$rel/big/file"
  for tool in cairn gnutar; do
    extract_with $tool "$work/x-small.tar" "$work/x-$tool"
    diff -r "$work/small" "$work/x-$tool/$rel/small"
  done
  echo "2 GiB file and $(cat "$out/members-small.txt") small-tree members alike"

  echo "== extraction: small-file tree in $runs interleaved rounds"
  python3 "$here/interleave.py" "$runs" "$out/interleaved.json" \
    cairn-small "rm -rf $x_dest_c && mkdir $x_dest_c && sync" \
    "env -C $x_dest_c $cairn -xf $work/x-small.tar" \
    gnutar-small "rm -rf $x_dest_t && mkdir $x_dest_t && sync" \
    "tar -xf $work/x-small.tar -C $x_dest_t" \
    gnutar-plain-small "rm -rf $x_dest_t && mkdir $x_dest_t && sync" \
    "tar -xf $work/x-small.tar -C $x_dest_t --no-same-owner --no-same-permissions -m"
  rm -rf "$x_dest_c" "$x_dest_t"

  echo "== extraction: peak memory (/usr/bin/time -f %M, KiB, 5 runs each)"
  peak_memory "$out" empty small big
  echo "== extraction: heap peak (valgrind massif)"
  heap_peak "$out" empty big
  echo "== extraction: system calls (strace -c -f) on the small-file tree"
  count_calls "$out" small
  rm -f "$work"/x-{empty,small,big}.tar
}

run_sparse() {
  local out=$results/sparse
  rm -rf "$out"
  mkdir -p "$out"
  local archive=$work/x-sparse.tar file=$rel/sparse/file
  echo "== sparse: archiving the 4 GiB file with GNU tar (pax, sparse 1.0)"
  tar --format=pax --sparse-version=1.0 -S -cf "$archive" -C / "$rel/sparse"

  echo "== sparse: timing (hyperfine, warmup $warmup, $runs runs)"
  hyperfine -N --warmup "$warmup" --runs "$runs" --export-json "$out/time.json" \
    --prepare "$(fresh "$x_dest_c")" -n cairn-sparse "env -C $x_dest_c $cairn -xf $archive" \
    --prepare "$(fresh "$x_dest_t")" -n gnutar-sparse "tar -xf $archive -C $x_dest_t"

  echo "== sparse: same bytes, disk usage (du -k)"
  # Delayed allocation adds the extent tree's block only on write-back, so
  # both files are written back before they are measured.
  sync
  cmp "$work/sparse/file" "$x_dest_c/$file"
  cmp "$work/sparse/file" "$x_dest_t/$file"
  {
    echo "source $(du -k "$work/sparse/file" | cut -f1)"
    echo "cairn $(du -k "$x_dest_c/$file" | cut -f1)"
    echo "gnutar $(du -k "$x_dest_t/$file" | cut -f1)"
    echo "archive $(du -k "$archive" | cut -f1)"
  } >"$out/du.txt"
  cat "$out/du.txt"

  echo "== sparse: peak memory (/usr/bin/time -f %M, KiB, 5 runs each)"
  peak_memory "$out" sparse
  echo "== sparse: heap peak (valgrind massif)"
  heap_peak "$out" sparse
  echo "== sparse: system calls (strace -c -f)"
  count_calls "$out" sparse
  rm -f "$archive"
}

# The CPU lists 0, 0-1, 0-3, 0-7 and all of this machine's CPUs.
cpu_lists() {
  local all n
  all=$(nproc)
  for n in 1 2 4 8; do
    [ "$n" -lt "$all" ] && echo "0-$((n - 1))"
  done
  echo "0-$((all - 1))"
}

# cairn on 1, 2, 4, 8 and all CPUs (taskset), both directions, on the
# small-file tree; GNU tar on all CPUs in the same run for the ratio.
run_scaling() {
  local out=$results/scaling
  rm -rf "$out"
  mkdir -p "$out"
  tar -cf "$work/x-small.tar" -C / "$rel/small"
  local args=() cpus
  for cpus in $(cpu_lists); do
    args+=(--prepare "$(prep "$c_small")" -n "create-cpus-$cpus"
      "taskset -c $cpus $cairn -cf $c_small $work/small")
  done
  args+=(--prepare "$(prep "$t_small")" -n create-gnutar "tar -cf $t_small -C / $rel/small")
  for cpus in $(cpu_lists); do
    args+=(--prepare "$(fresh "$x_dest_c")" -n "extract-cpus-$cpus"
      "taskset -c $cpus env -C $x_dest_c $cairn -xf $work/x-small.tar")
  done
  args+=(--prepare "$(fresh "$x_dest_t")" -n extract-gnutar
    "tar -xf $work/x-small.tar -C $x_dest_t")
  echo "== scaling: timing (hyperfine, warmup $warmup, $runs runs)"
  hyperfine -N --warmup "$warmup" --runs "$runs" --export-json "$out/time.json" "${args[@]}"
  # The bars' cases again in interleaved rounds, GNU tar in every round: on
  # a shared machine the load drifts between hyperfine's commands. One
  # direction's rounds at a time: in rounds that mixed both, a creation run
  # after an extraction (50,000 files made, then removed) was slower, and
  # the shuffle put cairn's there more often than GNU tar's.
  local all
  all=$(cpu_lists | tail -1)
  echo "== scaling: all CPUs ($all) and two (0-1) in $runs interleaved rounds a direction"
  python3 "$here/interleave.py" "$runs" "$out/interleaved-create.json" \
    create-all "rm -f $c_small && sync" "taskset -c $all $cairn -cf $c_small $work/small" \
    create-two "rm -f $c_small && sync" "taskset -c 0-1 $cairn -cf $c_small $work/small" \
    create-gnutar "rm -f $t_small && sync" "tar -cf $t_small -C / $rel/small"
  python3 "$here/interleave.py" "$runs" "$out/interleaved-extract.json" \
    extract-all "rm -rf $x_dest_c && mkdir $x_dest_c && sync" \
    "taskset -c $all env -C $x_dest_c $cairn -xf $work/x-small.tar" \
    extract-two "rm -rf $x_dest_c && mkdir $x_dest_c && sync" \
    "taskset -c 0-1 env -C $x_dest_c $cairn -xf $work/x-small.tar" \
    extract-gnutar "rm -rf $x_dest_t && mkdir $x_dest_t && sync" \
    "tar -xf $work/x-small.tar -C $x_dest_t"
  rm -rf "$x_dest_c" "$x_dest_t" "$work/x-small.tar"
}

# Creation of the small-file tree with the page cache dropped before each
# run, for both tools (needs root).
run_cold() {
  local out=$results/cold
  rm -rf "$out"
  mkdir -p "$out"
  echo "== cold cache creation: timing (hyperfine, $runs runs)"
  hyperfine -N --runs "$runs" --export-json "$out/time.json" \
    --prepare "sh -c 'rm -f $c_small; sync; echo 3 >/proc/sys/vm/drop_caches'" -n cairn-cold-small \
    "$cairn -cf $c_small $work/small" \
    --prepare "sh -c 'rm -f $t_small; sync; echo 3 >/proc/sys/vm/drop_caches'" -n gnutar-cold-small \
    "tar -cf $t_small -C / $rel/small"
}

# Both directions on the medium-file and the deep trees, and the peak
# resident size of every run of cairn there.
run_workloads() {
  local out=$results/workloads
  rm -rf "$out"
  mkdir -p "$out"
  local tree args=()
  for tree in medium deep; do
    tar -cf "$work/x-$tree.tar" -C / "$rel/$tree"
    args+=(--prepare "$(prep "$work/c-$tree.tar")" -n "create-cairn-$tree"
      "$cairn -cf $work/c-$tree.tar $work/$tree"
      --prepare "$(prep "$work/t-$tree.tar")" -n "create-gnutar-$tree"
      "tar -cf $work/t-$tree.tar -C / $rel/$tree"
      --prepare "$(fresh "$x_dest_c")" -n "extract-cairn-$tree"
      "env -C $x_dest_c $cairn -xf $work/x-$tree.tar"
      --prepare "$(fresh "$x_dest_t")" -n "extract-gnutar-$tree"
      "tar -xf $work/x-$tree.tar -C $x_dest_t")
  done
  echo "== workloads: timing (hyperfine, warmup $warmup, $runs runs)"
  hyperfine -N --warmup "$warmup" --runs "$runs" --export-json "$out/time.json" "${args[@]}"
  echo "== workloads: peak memory of cairn (KiB, 3 runs each)"
  for tree in medium deep; do
    for _ in 1 2 3; do
      rm -f "$work/c-$tree.tar"
      /usr/bin/time -a -o "$out/mem-create-$tree.txt" -f %M "$cairn" -cf "$work/c-$tree.tar" \
        "$work/$tree"
      extract_with cairn "$work/x-$tree.tar" "$x_dest_c" \
        /usr/bin/time -a -o "$out/mem-extract-$tree.txt" -f %M
    done
  done
  cat "$out"/mem-*.txt | sort -n | tail -1 | sed 's/^/largest peak (KiB): /'
  rm -rf "$x_dest_c" "$x_dest_t" "$work"/[ctx]-{medium,deep}.tar
}

# Extraction where the names are taken: the small-file tree over a copy of
# itself, 200,000 one-byte members of one name, and the peak memory of
# 1,000,000 directory members.
run_replace() {
  local out=$results/replace
  rm -rf "$out"
  mkdir -p "$out"
  tar -cf "$work/x-small.tar" -C / "$rel/small"
  local over="rm -rf DEST && mkdir DEST && tar -xf $work/x-small.tar -C DEST && sync"
  echo "== replace: timing (hyperfine, warmup 1, $runs runs)"
  hyperfine -N --warmup 1 --runs "$runs" --export-json "$out/time.json" \
    --prepare "sh -c '${over//DEST/$x_dest_c}'" -n over-existing-cairn \
    "env -C $x_dest_c $cairn -xf $work/x-small.tar" \
    --prepare "sh -c '${over//DEST/$x_dest_t}'" -n over-existing-gnutar \
    "tar -xf $work/x-small.tar -C $x_dest_t" \
    --prepare "$(fresh "$x_dest_c")" -n same-name-cairn \
    "env -C $x_dest_c $cairn -xf $work/archives/same-name.tar" \
    --prepare "$(fresh "$x_dest_t")" -n same-name-gnutar \
    "tar -xf $work/archives/same-name.tar -C $x_dest_t"
  echo "== replace: peak memory of 1,000,000 directory members (KiB)"
  make_fresh "$x_dest_c"
  (cd "$x_dest_c" && /usr/bin/time -o "$out/mem-dirs-cairn.txt" -f %M "$cairn" -xf \
    "$work/archives/dirs.tar")
  make_fresh "$x_dest_t"
  /usr/bin/time -o "$out/mem-dirs-gnutar.txt" -f %M tar -xf "$work/archives/dirs.tar" -C "$x_dest_t"
  sed 's/^/cairn: /' "$out/mem-dirs-cairn.txt"
  sed 's/^/GNU tar: /' "$out/mem-dirs-gnutar.txt"
  rm -rf "$x_dest_c" "$x_dest_t" "$work/x-small.tar"
}

# Peak resident size extracting 3,000,000 one-byte files in 3,000
# directories (bench/many_files.py, a 3 GiB archive) on all CPUs and on one.
# As root the tree goes to a fresh ext4 file system in a file, 1 KiB blocks
# (3 million files of one 4 KiB block would not fit), mounted without
# discard: removing 3 million files from a file system mounted with it took
# over 20 minutes here, unmounting and removing its image takes a second.
run_memory() {
  local out=$results/memory
  rm -rf "$out"
  mkdir -p "$out" "$work/many"
  local archive=$work/many/files-3m.tar
  if [ ! -f "$archive" ]; then
    echo "== memory: writing $archive"
    python3 "$here/many_files.py" "$archive.part"
    mv "$archive.part" "$archive"
  fi
  local image=$work/many/scratch.img mnt=$work/many/scratch label cpus
  mkdir -p "$mnt"
  for label in all one; do
    cpus=$(cpu_lists | tail -1)
    [ $label = one ] && cpus=0
    if [ "$(id -u)" -eq 0 ] && command -v mkfs.ext4 >/dev/null; then
      rm -f "$image"
      truncate -s 12G "$image"
      mkfs.ext4 -q -F -b 1024 -N 3100000 -E nodiscard "$image"
      mount -o loop,nodiscard "$image" "$mnt"
    fi
    mkdir "$mnt/x"
    echo "== memory: 3,000,000 files on CPUs $cpus"
    (cd "$mnt/x" && /usr/bin/time -v -o "$out/time-$label.txt" taskset -c "$cpus" "$cairn" -xf \
      "$archive")
    sed -n 's/.*Maximum resident set size (kbytes): //p' "$out/time-$label.txt" >"$out/mem-$label.txt"
    echo "peak $(cat "$out/mem-$label.txt") KiB"
    if mountpoint -q "$mnt"; then
      umount "$mnt"
      rm -f "$image"
    else
      rm -rf "$mnt/x"
    fi
  done
}

case $part in
  memory) run_memory ;;
  replace) run_replace ;;
  create) run_create ;;
  extract) run_extract ;;
  sparse) run_sparse ;;
  scaling) run_scaling ;;
  cold) run_cold ;;
  workloads) run_workloads ;;
  all)
    run_create
    run_extract
    run_sparse
    run_scaling
    run_cold
    run_workloads
    run_replace
    ;;
esac

echo
echo "cairn at $measured," \
  "$(tar --version | head -1), $(nproc) cores, kernel $(uname -r)"
python3 "$here/summary.py" "$results"
