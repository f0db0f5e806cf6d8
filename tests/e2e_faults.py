"""End-to-end fault injection. Archives cut after N bytes are piped into
`cairn -xf -` (as `head -c N archive | cairn -xf -` would), archive output
fails part-way through `cairn -cf` (a file size limit, a full device), and a
hostile sparse member asks for a file larger than any file system holds."""

import hashlib
import os
import resource
import signal
import tarfile
import unittest

from e2e_util import (BLOCK, PREVIOUS_ARCHIVE, RawArchive, TempDirCase, assert_fails_with,
                      assert_previous_kept, assert_succeeds, diagnostic_message,
                      in_place_archive, pattern_bytes, remove_tree, run_cairn, run_tool,
                      snapshot, write_file)


class Layout:
    """Where a well-formed archive's members lie, as the reader walks it.

    header_starts: offset of each header block and of the end marker ->
    whether an 'x', 'L' or 'K' member just before it promised a member there.
    For each member the reader delivers (extensions applied):
    delivered_at, where the bytes it needs before delivering it end (header,
    old GNU extension blocks, a 1.0 sparse map); content_ends, where its
    stored content ends."""

    def __init__(self, data):
        raw = RawArchive(data)
        assert raw.marker, "the archive must end in its marker"
        self.size = len(data)
        self.marker = raw.end
        self.header_starts = {}
        self.delivered_at = []
        self.content_ends = []
        promised = False
        content_map = False  # the last 'x' described a 1.0 sparse member
        for m in raw.members:
            self.header_starts[m["header_at"]] = promised
            promised = m["typeflag"] in (b"x", b"L", b"K")
            body = m["content"]
            content_end = m["offset"] + m["size"]
            if promised:
                content_map = (m["typeflag"] == b"x" and b"GNU.sparse.major=1\n" in body
                               and b"GNU.sparse.minor=0\n" in body)
                continue
            delivered = m["offset"]
            if content_map:
                # The count line, then two lines per fragment, in whole blocks.
                lines = 1 + 2 * int(body.split(b"\n", 1)[0])
                at = 0
                for _ in range(lines):
                    at = body.index(b"\n", at) + 1
                delivered += (at + BLOCK - 1) // BLOCK * BLOCK
            content_map = False
            self.delivered_at.append(delivered)
            self.content_ends.append(content_end)
        self.header_starts[self.marker] = promised


def cut_ends_normally(layout, k):
    """Whether input that stops after k bytes of the archive is a normal end
    (exit 0) rather than "unexpected EOF" (exit 1): only a cut where a header
    would start, or before either end-of-archive block, ends the archive, and
    not where an 'x', 'L' or 'K' member promised the member that would
    follow. Every other cut, inside a member's content or the padding after
    it, leaves the reader short of bytes the header promised."""
    if k in (layout.marker + BLOCK, layout.size):
        return True
    if k in layout.header_starts:
        return not layout.header_starts[k]
    return False


def cut_points(size):
    """Every block boundary and the bytes around it, the offsets inside a
    header where fields change, and a stride through the rest."""
    points = set(range(0, size + 1, 151))
    for start in range(0, size, BLOCK):
        for d in (-1, 0, 1, 100, 257):
            points.add(start + d)
    points.add(size)
    return sorted(p for p in points if 0 <= p <= size)


def digest(data):
    return hashlib.sha256(data).hexdigest()


class CutArchives(TempDirCase):
    """An archive cut after k bytes, piped into `cairn -xf -` (as `head -c k
    archive | cairn -xf -` would), must give what the archive's layout says
    of k: exit 0 where the cut is a normal end, else exit 1 with one
    "unexpected EOF" line; every member whose content lies before k restored
    whole, the one being written at the cut absent, nothing after it, and
    nothing outside the directory. A file already there keeps its old
    content unless its member was restored whole."""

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

    def check_cut(self, data, k, layout, names, source, old_name):
        """Extracts the first k bytes of `data` in jail/out, where the file
        `old_name` is already, and checks the outcome against the layout;
        returns the exit status."""
        out = os.path.join(self.jail, "out")
        os.mkdir(out)
        old = b"old content of a file that was there before"
        old_path = os.path.join(out, old_name)
        os.makedirs(os.path.dirname(old_path), exist_ok=True)
        write_file(old_path, old)
        try:
            proc = run_cairn(["-xf", "-"], cwd=out, stdin=data[:k])
            normal = cut_ends_normally(layout, k)
            delivered = sum(1 for e in layout.delivered_at if e <= k)
            complete = sum(1 for e in layout.content_ends if e <= k)
            if normal:
                self.assertEqual(delivered, complete, "a normal end inside a member")
                assert_succeeds(self, proc)
            else:
                self.assertEqual(diagnostic_message(self, proc), b"unexpected EOF")
            self.assertEqual(os.listdir(self.jail), ["out"], "written outside the directory")
            got = snapshot(out, owners=False)
            del got["."]
            old_at = names.index(old_name)
            rec = got.pop(old_name)
            want = source[old_name] if old_at < complete else old
            self.assertEqual(rec["sha256"], digest(want), "the file already there")
            for i, name in enumerate(names):
                if name == old_name:
                    continue
                want = source[name]
                rec = got.pop(name, None)
                if i < complete:
                    self.assertIsNotNone(rec, f"{name} missing")
                    self.assertEqual(rec["kind"], "d" if want is None else "-", name)
                    if want is not None:
                        self.assertEqual((rec["size"], rec["sha256"]), (len(want), digest(want)),
                                         f"{name} is wrong")
                elif i < delivered and rec is not None:
                    # The member being written when the input ran out.
                    self.fail(f"{name} half-written at a cut inside it")
            # The old file's parents stand whether or not their members came.
            for parent in range(old_name.count("/")):
                got.pop(old_name.rsplit("/", parent + 1)[0], None)
            self.assertEqual(sorted(got), [], "members after the cut")
            return proc.returncode
        finally:
            remove_tree(out)

    def check_every_cut(self, archive):
        with open(archive, "rb") as f:
            data = f.read()
        layout = Layout(data)
        with tarfile.open(archive) as t:
            names = [m.name.rstrip("/") for m in t.getmembers()]
        self.assertEqual(len(names), len(layout.delivered_at))
        source = {}
        for name in names:
            path = os.path.join(self.tmp, name)
            if os.path.isdir(path):
                source[name] = None
            else:
                with open(path, "rb") as f:
                    source[name] = f.read()
        self.assertEqual(len(source), len(snapshot(self.src)), "the archive holds the whole tree")
        # A file member in the archive's second half is there already.
        old_name = next(n for n in names[len(names) // 2:] if source[n])
        outcomes = set()
        for k in cut_points(len(data)):
            with self.subTest(k=k):
                outcomes.add(self.check_cut(data, k, layout, names, source, old_name))
        self.assertEqual(outcomes, {0, 1})
        # The whole archive restores the whole tree.
        self.assertEqual(self.check_cut(data, len(data), layout, names, source, old_name), 0)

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
    diagnostic. A previous archive it would replace is left byte for byte;
    an archive written in place (no temporary can be made beside it) holds
    exactly the first N bytes of the archive it would have written. Nothing
    else is created."""

    def setUp(self):
        super().setUp()
        src = os.path.join(self.tmp, "src")
        os.makedirs(os.path.join(src, "d", "e"))
        for rel, size in [("f0", 0), ("f1", 1), ("d/f511", 511), ("d/f512", 512),
                          ("d/e/f513", 513), ("d/big", 140000)]:
            write_file(os.path.join(src, rel), pattern_bytes(size, seed=size))
        # Names that fit, so no extended header holds this run's process id
        # and archives of the tree are the same bytes every time.
        assert_succeeds(self, run_cairn(["-cf", "good.tar", "src"], cwd=self.tmp))
        with open(os.path.join(self.tmp, "good.tar"), "rb") as f:
            self.good = f.read()

    def create(self, limit, archive="out.tar", **kw):
        def cap():
            # Past the limit, write fails with EFBIG instead of a signal.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        return run_cairn(["-cf", archive, "src"], cwd=self.tmp, preexec_fn=cap, **kw)

    def test_every_limit(self):
        size = len(self.good)
        # The 128 KiB buffer's edges, every block edge, the marker, a stride.
        self.assertGreater(size, 131073)
        limits = {0, 1, 131071, 131072, 131073, size - 1024, size - 1023, size - 513, size - 1}
        limits |= set(range(0, size, BLOCK)) | set(range(7, size, 1013))
        previous = os.path.join(self.tmp, "out.tar")
        write_file(previous, PREVIOUS_ARCHIVE)
        in_place = in_place_archive(self.tmp)
        shown = os.path.relpath(in_place, self.tmp)
        listing = ["good.tar", "in-place", "out.tar", "src"]
        for limit in sorted(limits):
            with self.subTest(limit=limit):
                proc = self.create(limit)
                assert_fails_with(self, proc, "write out.tar: file too large")
                assert_previous_kept(self, previous, listing)
                proc = self.create(limit, shown, unprivileged=True)
                assert_fails_with(self, proc, f"write {shown}: file too large")
                with open(in_place, "rb") as f:
                    self.assertEqual(f.read(), self.good[:limit])
                self.assertEqual(os.listdir(os.path.dirname(in_place)), ["out.tar"])
        for archive, kw in ((previous, {}), (in_place, {"unprivileged": True})):
            assert_succeeds(self, self.create(size, archive, **kw))
            with open(archive, "rb") as f:
                self.assertEqual(f.read(), self.good)
        self.assertEqual(sorted(os.listdir(self.tmp)), listing)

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

        def cap():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (64 << 20, 64 << 20))
        with open(archive, "rb") as f:
            proc = run_cairn(["-xf", "-"], cwd=out, stdin=f, preexec_fn=cap)
        target = os.path.join(out, "zeros")
        assert_fails_with(self, proc, f"write {target}: file too large")
        # Nothing half-written stands under the member's name.
        self.assertEqual(os.listdir(out), [])


if __name__ == "__main__":
    unittest.main()
