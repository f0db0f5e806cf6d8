#!/usr/bin/env python3
"""Creates the benchmark trees under WORK, reusing any that are complete.

small/: 50,000 files of 0 to 8 KiB (random sizes and bytes, fixed seed) in
        500 directories of 100 files.
big/:   one 2 GiB file of real (non-sparse) random data.
empty/: an empty directory.
A tree counts as complete when its marker file beside it exists."""

import os
import random
import shutil
import subprocess
import sys

DIRS = 500
FILES_PER_DIR = 100
MAX_SIZE = 8192
BIG_SIZE = 2 << 30
SEED = 20240601


def make_small(work):
    root = os.path.join(work, "small")
    marker = root + ".done"
    if os.path.exists(marker):
        return
    shutil.rmtree(root, ignore_errors=True)
    rng = random.Random(SEED)
    for d in range(DIRS):
        dpath = os.path.join(root, f"d{d:03d}")
        os.makedirs(dpath)
        for f in range(FILES_PER_DIR):
            size = rng.randint(0, MAX_SIZE)
            with open(os.path.join(dpath, f"f{f:03d}"), "wb") as out:
                out.write(rng.randbytes(size))
    open(marker, "w").close()


def make_big(work):
    root = os.path.join(work, "big")
    marker = root + ".done"
    if os.path.exists(marker):
        return
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    # Real blocks on disk: read from /dev/urandom once, never a sparse file.
    subprocess.run(["dd", "if=/dev/urandom", f"of={root}/file", "bs=4M", "iflag=fullblock",
                    f"count={BIG_SIZE >> 22}", "status=none"], check=True)
    if os.path.getsize(os.path.join(root, "file")) != BIG_SIZE:
        sys.exit("big file came out short")
    open(marker, "w").close()


def main():
    work = sys.argv[1]
    os.makedirs(work, exist_ok=True)
    make_small(work)
    make_big(work)
    os.makedirs(os.path.join(work, "empty"), exist_ok=True)


if __name__ == "__main__":
    main()
