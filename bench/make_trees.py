#!/usr/bin/env python3
"""Creates the benchmark trees under WORK, reusing any that are complete.

small/: 50,000 files of 0 to 8 KiB (random sizes and bytes, fixed seed) in
        500 directories of 100 files.
big/:   one 2 GiB file of real (non-sparse) random data.
sparse/: one 4 GiB file holding 64 MiB of random data, in 64 chunks of
        1 MiB, one at a random 4 KiB-aligned place in each 64 MiB stretch;
        the rest is holes, and the file ends in one.
medium/: 400 files of 64 KiB to 2 MiB (random sizes and bytes) in 4 directories.
deep/:  a chain of 400 nested directories, each holding 5 files of 0 to 8 KiB.
empty/: an empty directory.
archives/same-name.tar: 200,000 one-byte members that all share one name.
archives/dirs.tar: 1,000,000 directory members, 1,000 of 999 beneath them.
A tree counts as complete when its marker file beside it exists."""

import os
import random
import shutil
import subprocess
import sys
import tarfile
import io

DIRS = 500
FILES_PER_DIR = 100
MAX_SIZE = 8192
BIG_SIZE = 2 << 30
SEED = 20240601
SPARSE_SIZE = 4 << 30
SPARSE_CHUNKS = 64
SPARSE_CHUNK = 1 << 20


def made_once(work, name, build):
    """Builds tree `name` under WORK with build(root) unless its marker
    says an earlier run completed it; a partial one is removed first."""
    root = os.path.join(work, name)
    marker = root + ".done"
    if os.path.exists(marker):
        return
    shutil.rmtree(root, ignore_errors=True)
    build(root)
    open(marker, "w").close()


def make_small(root):
    rng = random.Random(SEED)
    for d in range(DIRS):
        dpath = os.path.join(root, f"d{d:03d}")
        os.makedirs(dpath)
        for f in range(FILES_PER_DIR):
            size = rng.randint(0, MAX_SIZE)
            with open(os.path.join(dpath, f"f{f:03d}"), "wb") as out:
                out.write(rng.randbytes(size))


def make_big(root):
    os.makedirs(root)
    # Real blocks on disk: read from /dev/urandom once, never a sparse file.
    subprocess.run(["dd", "if=/dev/urandom", f"of={root}/file", "bs=4M", "iflag=fullblock",
                    f"count={BIG_SIZE >> 22}", "status=none"], check=True)
    if os.path.getsize(os.path.join(root, "file")) != BIG_SIZE:
        sys.exit("big file came out short")


def make_sparse(root):
    os.makedirs(root)
    rng = random.Random(SEED + 1)
    stretch = SPARSE_SIZE // SPARSE_CHUNKS
    path = os.path.join(root, "file")
    with open(path, "wb") as out:
        for i in range(SPARSE_CHUNKS):
            # Never the last 1 MiB of a stretch, so the file ends in a hole.
            slot = rng.randrange((stretch - 2 * SPARSE_CHUNK) // 4096 + 1)
            out.seek(i * stretch + slot * 4096)
            out.write(rng.randbytes(SPARSE_CHUNK))
        out.truncate(SPARSE_SIZE)
    st = os.stat(path)
    if st.st_size != SPARSE_SIZE or st.st_blocks * 512 > 2 * SPARSE_CHUNKS * SPARSE_CHUNK:
        sys.exit("sparse file came out wrong (size or blocks)")


def make_medium(root):
    rng = random.Random(SEED + 2)
    for d in range(4):
        dpath = os.path.join(root, f"d{d}")
        os.makedirs(dpath)
        for f in range(100):
            with open(os.path.join(dpath, f"f{f:03d}"), "wb") as out:
                out.write(rng.randbytes(rng.randint(64 << 10, 2 << 20)))


def make_deep(root):
    rng = random.Random(SEED + 3)
    path = root
    for level in range(400):
        path = os.path.join(path, f"l{level}")
        os.makedirs(path)
        for f in range(5):
            with open(os.path.join(path, f"f{f}"), "wb") as out:
                out.write(rng.randbytes(rng.randint(0, MAX_SIZE)))


def make_archives(root):
    """Archives no tree gives, written with Python's tarfile."""
    os.makedirs(root)
    with tarfile.open(os.path.join(root, "same-name.tar"), "w", format=tarfile.GNU_FORMAT) as t:
        for _ in range(200000):
            info = tarfile.TarInfo("f")
            info.size = 1
            t.addfile(info, io.BytesIO(b"x"))
    with tarfile.open(os.path.join(root, "dirs.tar"), "w", format=tarfile.GNU_FORMAT) as t:
        for a in range(1000):
            for b in [None] + list(range(999)):
                info = tarfile.TarInfo(f"d{a:03d}" if b is None else f"d{a:03d}/e{b:03d}")
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                t.addfile(info)


def main():
    work = sys.argv[1]
    os.makedirs(work, exist_ok=True)
    for name, build in (("small", make_small), ("big", make_big), ("sparse", make_sparse),
                        ("medium", make_medium), ("deep", make_deep),
                        ("archives", make_archives)):
        made_once(work, name, build)
    os.makedirs(os.path.join(work, "empty"), exist_ok=True)


if __name__ == "__main__":
    main()
