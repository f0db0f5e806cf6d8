"""End-to-end fault injection. Archives cut after N bytes are piped into
`cairn -xf -` (as `head -c N archive | cairn -xf -` would), archive output
fails part-way through `cairn -cf` (a file size limit, a full device), and a
hostile sparse member asks for a file larger than any file system holds."""

import os
import resource
import signal
import subprocess
import tarfile
import unittest

from e2e_util import (BLOCK, CAIRN, TempDirCase, assert_fails_with, assert_succeeds,
                      diagnostic_message, env_utc, pattern_bytes, remove_tree, run_cairn,
                      run_tool, write_file)


def tree_contents(root):
    """Relative path -> None for a directory, the bytes for a file."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for d in dirnames:
            out[os.path.relpath(os.path.join(dirpath, d), root)] = None
        for f in filenames:
            with open(os.path.join(dirpath, f), "rb") as fh:
                out[os.path.relpath(os.path.join(dirpath, f), root)] = fh.read()
    return out


def cut_points(size):
    """Every block boundary and the bytes around it, the offsets inside a
    header where fields change, and a stride through the rest."""
    points = set(range(0, size + 1, 151))
    for start in range(0, size, BLOCK):
        for d in (-1, 0, 1, 100, 257):
            points.add(start + d)
    points.add(size)
    return sorted(p for p in points if 0 <= p <= size)


class CutArchives(TempDirCase):
    """Every cut gives exit 0 with the archive's first members restored, or
    exit 1 with one diagnostic line and the first members restored, the last
    of them possibly short. Nothing is ever wrong or outside the directory."""

    def setUp(self):
        super().setUp()
        os.umask(0o022)
        self.src = os.path.join(self.tmp, "src")
        os.mkdir(self.src)
        self.jail = os.path.join(self.tmp, "jail")
        os.mkdir(self.jail)

    def add_tree(self):
        os.makedirs(os.path.join(self.src, "a", "b"))
        os.makedirs(os.path.join(self.src, "empty"))
        for rel, size in [("f0", 0), ("f1", 1), ("a/f511", 511), ("a/f512", 512),
                          ("a/b/f513", 513), ("a/f3000", 3000)]:
            write_file(os.path.join(self.src, rel), pattern_bytes(size, seed=size))
        # A name for the prefix field, one for a pax header, a non-ASCII one.
        deep = os.path.join(self.src, "p" * 90)
        os.mkdir(deep)
        write_file(os.path.join(deep, "q" * 60), b"split name\n")
        write_file(os.path.join(self.src, "a", "n" * 200), pattern_bytes(700, seed=7))
        write_file(os.path.join(self.src, "caf\u00e9"), b"non-ascii\n")

    def add_sparse(self):
        """A file of 64 KiB holding six 512-byte blocks of data: with raw
        hole detection GNU tar stores six fragments, two more than an old GNU
        header holds. And a name long enough for a GNU long-name member."""
        path = os.path.join(self.src, "sparse")
        with open(path, "wb") as f:
            f.truncate(64 * 1024)
            for i, off in enumerate([0, 4096, 9216, 20480, 30720, 64 * 1024 - 512]):
                f.seek(off)
                f.write(pattern_bytes(BLOCK, seed=100 + i))
        write_file(os.path.join(self.src, "l" * 150), b"long\n")

    def check_cut(self, data, out, names, source):
        """Extracts `data` in `out`; returns the exit status."""
        env = env_utc()
        env["PWD"] = out
        proc = subprocess.run([CAIRN, "-xf", "-"], cwd=out, env=env, input=data,
                              capture_output=True, timeout=60)
        if proc.returncode == 0:
            assert_succeeds(self, proc)
        else:
            diagnostic_message(self, proc)  # exit 1, exactly one line
        self.assertEqual(os.listdir(self.jail), ["out"], "written outside the directory")
        got = tree_contents(out)
        # The first k members of the archive, for some k.
        k = len(got)
        self.assertEqual(sorted(got), sorted(names[:k]))
        for rel, content in got.items():
            want = source[rel]
            if want is None or content is None:
                self.assertEqual(content, want, rel)
            elif content != want:
                # Only the member being written when the input ran out may
                # be short, and only with exit 1.
                self.assertEqual(proc.returncode, 1, f"{rel} short but exit 0")
                self.assertEqual(rel, names[k - 1])
                self.assertEqual(content, want[:len(content)], f"{rel} is wrong")
        return proc.returncode

    def check_every_cut(self, archive):
        with open(archive, "rb") as f:
            data = f.read()
        with tarfile.open(archive) as t:
            names = [m.name.rstrip("/") for m in t.getmembers()]
        source = {os.path.join("src", k): v for k, v in tree_contents(self.src).items()}
        source["src"] = None
        self.assertEqual(sorted(names), sorted(source), "the archive holds the whole tree")
        outcomes = set()
        for n in cut_points(len(data)):
            out = os.path.join(self.jail, "out")
            os.mkdir(out)
            try:
                with self.subTest(n=n):
                    outcomes.add(self.check_cut(data[:n], out, names, source))
            finally:
                remove_tree(out)
        self.assertEqual(outcomes, {0, 1})
        # The whole archive restores the whole tree.
        out = os.path.join(self.jail, "out")
        os.mkdir(out)
        self.assertEqual(self.check_cut(data, out, names, source), 0)
        self.assertEqual(tree_contents(out), source)
        remove_tree(out)

    def test_cairn_archive(self):
        self.add_tree()
        archive = os.path.join(self.tmp, "a.tar")
        assert_succeeds(self, run_cairn(["-cf", archive, "src"], cwd=self.tmp))
        self.check_every_cut(archive)

    def test_gnu_tar_sparse_and_long_names(self):
        self.add_sparse()
        for fmt in (["--format=gnu"], ["--format=pax", "--sparse-version=1.0"]):
            with self.subTest(fmt=fmt):
                archive = os.path.join(self.tmp, "g.tar")
                run_tool(["tar", "-b1", "-S", "--hole-detection=raw"] + fmt
                         + ["-cf", archive, "src"], cwd=self.tmp)
                self.check_every_cut(archive)


class OutputFailures(TempDirCase):
    """Creation whose archive output fails after N bytes exits 1 with one
    diagnostic, leaving exactly the first N bytes of the archive it would
    have written; nothing else is created."""

    def setUp(self):
        super().setUp()
        src = os.path.join(self.tmp, "src")
        os.makedirs(os.path.join(src, "d", "e"))
        for rel, size in [("f0", 0), ("f1", 1), ("d/f511", 511), ("d/f512", 512),
                          ("d/e/f513", 513), ("d/big", 70000)]:
            write_file(os.path.join(src, rel), pattern_bytes(size, seed=size))
        # Names that fit, so no extended header holds this run's process id
        # and archives of the tree are the same bytes every time.
        assert_succeeds(self, run_cairn(["-cf", "good.tar", "src"], cwd=self.tmp))
        with open(os.path.join(self.tmp, "good.tar"), "rb") as f:
            self.good = f.read()

    def create(self, limit):
        def cap():
            # Past the limit, write fails with EFBIG instead of a signal.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        return run_cairn(["-cf", "out.tar", "src"], cwd=self.tmp, preexec_fn=cap)

    def test_every_limit(self):
        size = len(self.good)
        # The 64 KiB buffer's edges, every block edge, the marker, a stride.
        limits = {0, 1, 65535, 65536, 65537, size - 1024, size - 1023, size - 513, size - 1}
        limits |= set(range(0, size, BLOCK)) | set(range(7, size, 1013))
        for limit in sorted(limits):
            with self.subTest(limit=limit):
                proc = self.create(limit)
                assert_fails_with(self, proc, "write out.tar: file too large")
                with open(os.path.join(self.tmp, "out.tar"), "rb") as f:
                    self.assertEqual(f.read(), self.good[:limit])
                self.assertEqual(sorted(os.listdir(self.tmp)), ["good.tar", "out.tar", "src"])
        proc = self.create(size)
        assert_succeeds(self, proc)
        with open(os.path.join(self.tmp, "out.tar"), "rb") as f:
            self.assertEqual(f.read(), self.good)

    def test_full_device(self):
        os.symlink("/dev/full", os.path.join(self.tmp, "full.tar"))
        assert_fails_with(self, run_cairn(["-cf", "full.tar", "src"], cwd=self.tmp),
                          "write full.tar: no space left on device")


class HostileSparse(TempDirCase):
    def test_hole_beyond_the_largest_file(self):
        """A 3 KiB archive whose sparse member expands to 2^62 zero bytes.
        Seeking over the hole is refused by a file system that cannot hold
        such a file, and setting the final length by the file size limit set
        here: cairn must fail, not write the zeros. (Were it to write them,
        the limit stops it at 64 MiB.)"""
        here = os.path.dirname(os.path.abspath(__file__))
        archive = os.path.join(here, "fuzz", "corpus", "reader",
                               "regress-hole-beyond-largest-file")
        out = os.path.join(self.tmp, "out")
        os.mkdir(out)
        env = env_utc()
        env["PWD"] = out

        def cap():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (64 << 20, 64 << 20))
        with open(archive, "rb") as f:
            proc = subprocess.run([CAIRN, "-xf", "-"], cwd=out, env=env, stdin=f,
                                  capture_output=True, timeout=60, preexec_fn=cap)
        target = os.path.join(out, "zeros")
        self.assertLess(os.stat(target).st_blocks * 512, 1 << 20, "the zeros were written")
        assert_fails_with(self, proc, f"write {target}: file too large")


if __name__ == "__main__":
    unittest.main()
