"""End-to-end tests of reading every common tar dialect: archives of GNU tar
(pax, gnu and oldgnu formats, sparse files in each sparse form), bsdtar and
Python's tarfile, and cairn's own archives of long names and large owners,
each extracted by `cairn -xf` and compared byte for byte with its source.

Extraction writes a symbolic link member as an empty regular file, and a
hard link member as a copy of the earlier member it names.
Sparse files are small on disk, whatever their apparent size, and must stay
so once extracted."""

import hashlib
import os
import tarfile
import unittest

from e2e_util import (IS_ROOT, TempDirCase, assert_succeeds, pattern_bytes, run_cairn,
                      run_tool, snapshot, write_file)

BIG_UID, BIG_GID = 3000000, 4294967294  # beyond 7 octal digits (2097151)
MIB = 1024 * 1024

# A path of more than 1,000 bytes, of components from 99 to 255 bytes, one
# of them non-ASCII.
DEEP_DIRS = ["a" * 99, "b" * 100, "c" * 155, "d" * 200, "e" * 255, "ü" * 60]
DEEP_FILE = "g" * 180
DEEP_PATH = "/".join(DEEP_DIRS + [DEEP_FILE])
assert len(("src/" + DEEP_PATH).encode()) > 1000

LONG_TARGET = "../" * 40 + "t" * 200  # 320 bytes


def name_of_length(n, tag):
    """A path that makes the member name "src/..." exactly n bytes long."""
    rest = n - len("src/")
    d = rest // 2
    return (tag + "x" * d)[:d] + "/" + (tag + "y" * rest)[:rest - d - 1]


def build_names_tree(src):
    """Long names and link targets, non-ASCII names, files of odd sizes.
    Returns the relative paths that are symbolic links."""
    os.makedirs(os.path.join(src, *DEEP_DIRS))
    write_file(os.path.join(src, DEEP_PATH), pattern_bytes(5000, seed=1))
    write_file(os.path.join(src, "f" * 255), pattern_bytes(513, seed=2))
    for n in (100, 101, 155, 156, 256, 257):
        rel = name_of_length(n, "L%d" % n)
        os.makedirs(os.path.join(src, os.path.dirname(rel)), exist_ok=True)
        write_file(os.path.join(src, rel), pattern_bytes(n, seed=n))
    for i, size in enumerate((0, 1, 511, 512, 513, 70000)):
        write_file(os.path.join(src, "size-%d" % size), pattern_bytes(size, seed=10 + i))
    os.makedirs(os.path.join(src, "日本語", "Ωmega"))
    write_file(os.path.join(src, "ñandú.txt"), "ñandú\n".encode())
    write_file(os.path.join(src, "日本語", "Ωmega", "🌲 cairn"), pattern_bytes(700, seed=3))
    os.mkdir(os.path.join(src, "empty"))
    links = {"link-long": LONG_TARGET, "link-short": "size-1", "link-ü": "ü" * 70}
    for rel, target in links.items():
        os.symlink(target, os.path.join(src, rel))
    return set(links)


def chown_tree(src, uid, gid):
    for dirpath, dirnames, filenames in os.walk(src):
        os.chown(dirpath, uid, gid)
        for n in dirnames + filenames:
            os.chown(os.path.join(dirpath, n), uid, gid, follow_symlinks=False)


def write_sparse(path, size, fragments):
    """A file of `size` bytes with data only at the (offset, length) pairs."""
    with open(path, "wb") as f:
        for i, (off, length) in enumerate(fragments):
            f.seek(off)
            f.write(pattern_bytes(length, seed=100 + i))
        f.truncate(size)


def build_sparse_tree(src):
    """Sparse files of several shapes and one dense file. Returns the
    relative paths of the sparse ones."""
    os.makedirs(src)
    files = {
        # Data at both ends and inside, 32 MiB in all.
        "few": (32 * MIB, [(0, 4096), (8 * MIB, 8192), (20 * MIB, 4096),
                           (32 * MIB - 4096, 4096)]),
        # 50 fragments: beyond the four of an old GNU header block, so
        # extension blocks, and a 1.0 map of more than one block.
        "many": (50 * 256 * 1024 + 100000, [(i * 256 * 1024, 4096) for i in range(50)]),
        # A little data, then a hole to the end.
        "tail": (64 * MIB, [(0, 8192)]),
        "hole-only": (16 * MIB, []),
    }
    for rel, (size, fragments) in files.items():
        write_sparse(os.path.join(src, rel), size, fragments)
    write_file(os.path.join(src, "dense"), pattern_bytes(100000, seed=4))
    return set(files)


def scan(root):
    """Relative path -> ("d",), ("l",) for a symbolic link, or ("-", size,
    digest)."""
    out = {}
    for rel, rec in snapshot(root, owners=False).items():
        if rel == ".":
            continue
        if rec["kind"] in ("d", "l"):
            out[rel] = (rec["kind"],)
        else:
            out[rel] = (rec["kind"], rec.get("size"), rec.get("sha256"))
    return out


EMPTY_FILE = ("-", 0, hashlib.sha256(b"").hexdigest())


def extract(test, archive, dest, pipe=False):
    """Runs cairn -xf on the archive in dest, from a pipe when asked."""
    os.makedirs(dest, exist_ok=True)
    if not pipe:
        assert_succeeds(test, run_cairn(["-xf", archive], cwd=dest))
        return
    with open(archive, "rb") as f:
        assert_succeeds(test, run_cairn(["-xf", "-"], cwd=dest, stdin=f))


class DialectCase(TempDirCase):
    def setUp(self):
        super().setUp()
        os.umask(0o022)

    def assert_same_tree(self, src, out, empty=()):
        """out holds what src holds: the same directories, and files of the
        same bytes, with symbolic links and the paths in `empty` as empty
        regular files."""
        want = scan(src)
        for rel, kind in want.items():
            if kind == ("l",) or rel in empty:
                want[rel] = EMPTY_FILE
        self.assertEqual(scan(out), want)

    def assert_sparse_on_disk(self, src, out, rels):
        """Each file is no larger on disk than its source, give or take, and
        far smaller than its length."""
        for rel in rels:
            s = os.stat(os.path.join(src, rel))
            if s.st_blocks * 512 >= s.st_size // 4:
                self.skipTest("the file system does not keep holes")
            g = os.stat(os.path.join(out, rel))
            self.assertEqual(g.st_size, s.st_size, rel)
            self.assertLess(g.st_blocks * 512, g.st_size // 4, rel)
            self.assertLessEqual(g.st_blocks, 2 * s.st_blocks + 128, rel)


def members(archive):
    with tarfile.open(archive, encoding="utf-8", errors="surrogateescape") as t:
        return t.getmembers()


class GnuTarFormatsTest(DialectCase):
    """GNU tar's pax, gnu and oldgnu formats: long names and link targets
    as pax records or as 'L' and 'K' members, and as root, owners above
    the octal range."""

    def setUp(self):
        super().setUp()
        self.src = os.path.join(self.tmp, "src")
        build_names_tree(self.src)
        # A hard link whose target is the deep path: its member comes second
        # in name order and carries a link name of over 1,000 bytes.
        os.link(os.path.join(self.src, DEEP_PATH), os.path.join(self.src, "z-hard"))
        if IS_ROOT:
            chown_tree(self.src, BIG_UID, BIG_GID)

    def check_archive(self, fmt, archive):
        ms = members(archive)
        names = {m.name for m in ms}
        self.assertIn("src/" + DEEP_PATH, names)
        hard = [m for m in ms if m.name == "src/z-hard"]
        self.assertEqual([(m.type, m.linkname) for m in hard],
                         [(tarfile.LNKTYPE, "src/" + DEEP_PATH)])
        if IS_ROOT:
            self.assertEqual({(m.uid, m.gid) for m in ms}, {(BIG_UID, BIG_GID)})
        with open(archive, "rb") as f:
            data = f.read()
        if fmt == "pax":
            self.assertIn(b" path=src/" + DEEP_PATH.encode() + b"\n", data)
            self.assertIn(b" linkpath=" + LONG_TARGET.encode() + b"\n", data)
        else:
            self.assertIn(b"././@LongLink", data)
            self.assertIn(b"src/" + DEEP_PATH.encode() + b"\0", data)
            self.assertIn(LONG_TARGET.encode() + b"\0", data)

    def test_each_format_from_a_file(self):
        for fmt in ("pax", "gnu", "oldgnu"):
            with self.subTest(fmt):
                archive = os.path.join(self.tmp, fmt + ".tar")
                run_tool(["tar", "--format=" + fmt, "--sort=name", "-cf", archive, "src"],
                         cwd=self.tmp)
                self.check_archive(fmt, archive)
                out = os.path.join(self.tmp, "x-" + fmt)
                extract(self, archive, out)
                self.assert_same_tree(self.src, os.path.join(out, "src"))

    def test_pax_from_a_pipe(self):
        archive = os.path.join(self.tmp, "pax.tar")
        run_tool(["tar", "--format=pax", "--sort=name", "-cf", archive, "src"], cwd=self.tmp)
        out = os.path.join(self.tmp, "piped")
        extract(self, archive, out, pipe=True)
        self.assert_same_tree(self.src, os.path.join(out, "src"))


class GnuTarSparseTest(DialectCase):
    """GNU tar -S in each of its sparse forms: bytes as the source, holes
    kept as holes."""

    FORMS = [
        ("gnu", ["--format=gnu"]),
        ("pax 0.0", ["--format=pax", "--sparse-version=0.0"]),
        ("pax 0.1", ["--format=pax", "--sparse-version=0.1"]),
        ("pax 1.0", ["--format=pax", "--sparse-version=1.0"]),
    ]

    def setUp(self):
        super().setUp()
        self.src = os.path.join(self.tmp, "src")
        self.sparse = build_sparse_tree(self.src)

    def make(self, label, opts):
        archive = os.path.join(self.tmp, label.replace(" ", "-") + ".tar")
        run_tool(["tar", "-S"] + opts + ["-cf", archive, "src"], cwd=self.tmp)
        return archive

    def check_sparse_members(self, label, archive):
        """The archive really holds sparse members in the form asked for."""
        by_name = {m.name: m for m in members(archive)}
        many = by_name["src/many"]
        self.assertGreaterEqual(len(many.sparse or []), 50)
        if label == "gnu":
            self.assertEqual(many.type, tarfile.GNUTYPE_SPARSE)
            return
        keys = many.pax_headers
        if label == "pax 1.0":
            self.assertEqual((keys.get("GNU.sparse.major"), keys.get("GNU.sparse.minor")),
                             ("1", "0"))
        elif label == "pax 0.1":
            self.assertIn("GNU.sparse.map", keys)
            self.assertNotIn("GNU.sparse.major", keys)
        else:
            self.assertIn("GNU.sparse.size", keys)
            self.assertNotIn("GNU.sparse.map", keys)

    def test_each_sparse_form(self):
        for label, opts in self.FORMS:
            with self.subTest(label):
                archive = self.make(label, opts)
                self.check_sparse_members(label, archive)
                out = os.path.join(self.tmp, "x-" + label.replace(" ", "-"))
                extract(self, archive, out)
                self.assert_same_tree(self.src, os.path.join(out, "src"))
                self.assert_sparse_on_disk(self.src, os.path.join(out, "src"), self.sparse)

    def test_sparse_from_a_pipe(self):
        for label, opts in (self.FORMS[0], self.FORMS[3]):
            with self.subTest(label):
                archive = self.make(label, opts)
                out = os.path.join(self.tmp, "piped-" + label.replace(" ", "-"))
                extract(self, archive, out, pipe=True)
                self.assert_same_tree(self.src, os.path.join(out, "src"))
                self.assert_sparse_on_disk(self.src, os.path.join(out, "src"), self.sparse)


class BsdtarPaxTest(DialectCase):
    """bsdtar's pax format: long and non-ASCII names as path records,
    vendor records beside them, and a sparse file in the 1.0 form."""

    def test_pax(self):
        src = os.path.join(self.tmp, "src")
        build_names_tree(src)
        write_sparse(os.path.join(src, "sparse"), 24 * MIB, [(4 * MIB, 8192), (12 * MIB, 4096)])
        archive = os.path.join(self.tmp, "b.tar")
        run_tool(["bsdtar", "--format=pax", "-cf", archive, "src"], cwd=self.tmp)
        by_name = {m.name: m for m in members(archive)}
        self.assertIn("src/" + DEEP_PATH, by_name)
        out = os.path.join(self.tmp, "out")
        extract(self, archive, out)
        self.assert_same_tree(src, os.path.join(out, "src"))
        self.assert_sparse_on_disk(src, os.path.join(out, "src"), ["sparse"])
        self.assertTrue(by_name["src/sparse"].sparse, "bsdtar wrote no sparse member")


class PythonTarfileTest(DialectCase):
    """Python's tarfile: PAX_FORMAT with fractional mtimes and non-ASCII
    names, GNU_FORMAT with long names and link targets."""

    def setUp(self):
        super().setUp()
        self.src = os.path.join(self.tmp, "src")
        build_names_tree(self.src)
        # Fractional times on every entry, so each member gets an mtime record.
        for dirpath, dirnames, filenames in os.walk(self.src):
            for n in dirnames + filenames:
                os.utime(os.path.join(dirpath, n), ns=(1400000000_123456789, 1400000000_987654321),
                         follow_symlinks=False)

    def write(self, fmt, name):
        archive = os.path.join(self.tmp, name)
        with tarfile.open(archive, "w", format=fmt, encoding="utf-8") as t:
            t.add(self.src, arcname="src")
        return archive

    def test_pax_format(self):
        archive = self.write(tarfile.PAX_FORMAT, "py-pax.tar")
        ms = members(archive)
        fractional = [m for m in ms if "." in m.pax_headers.get("mtime", "")]
        self.assertGreater(len(fractional), 10)
        self.assertIn("src/ñandú.txt", {m.pax_headers.get("path") for m in ms})
        out = os.path.join(self.tmp, "out")
        extract(self, archive, out)
        self.assert_same_tree(self.src, os.path.join(out, "src"))

    def test_gnu_format(self):
        archive = self.write(tarfile.GNU_FORMAT, "py-gnu.tar")
        with open(archive, "rb") as f:
            data = f.read()
        kinds = {data[off + 156:off + 157] for off in range(0, len(data), 512)
                 if data[off + 257:off + 265] == b"ustar  \0"}
        self.assertTrue({b"L", b"K"} <= kinds, kinds)
        out = os.path.join(self.tmp, "out")
        extract(self, archive, out)
        self.assert_same_tree(self.src, os.path.join(out, "src"))


class CairnRoundTripTest(DialectCase):
    """cairn's own archives of long names (101 to 256 bytes, and beyond),
    non-ASCII names and, as root, owners above the octal range: cairn -cf,
    then cairn -xf, gives the same files."""

    def round_trip(self, pipe):
        src = os.path.join(self.tmp, "src")
        if not os.path.isdir(src):
            build_names_tree(src)
            if IS_ROOT:
                chown_tree(src, BIG_UID, BIG_GID)
        archive = os.path.join(self.tmp, "c.tar")
        assert_succeeds(self, run_cairn(["-cf", archive, "src"], cwd=self.tmp))
        ms = members(archive)
        self.assertIn("src/" + DEEP_PATH, {m.name for m in ms})
        if IS_ROOT:
            self.assertEqual({(m.uid, m.gid) for m in ms}, {(BIG_UID, BIG_GID)})
        out = os.path.join(self.tmp, "out-pipe" if pipe else "out")
        extract(self, archive, out, pipe=pipe)
        self.assert_same_tree(src, os.path.join(out, "src"))

    def test_from_a_file(self):
        self.round_trip(pipe=False)

    def test_from_a_pipe(self):
        self.round_trip(pipe=True)


if __name__ == "__main__":
    unittest.main()
