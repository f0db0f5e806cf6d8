"""End-to-end tests of long names, non-ASCII names, long link targets and
large owner ids: trees archived by cairn and read back by GNU tar, bsdtar and
Python's tarfile with the same names, targets, owners and bytes.

Paths run to 4,000 bytes, beyond what an absolute path under a temporary
directory may hold, so trees are built, walked and extracted relative to
directory descriptors or working directories.

HugeFileTest, a member above 8 GiB, is left out of the default run; its
docstring says how to run it.
"""

import hashlib
import os
import subprocess
import sys
import tarfile
import unittest

from e2e_util import (BLOCK, IS_ROOT, RawArchive, TempDirCase, assert_succeeds, env_utc,
                      pattern_bytes, run_cairn, run_tool, snapshot)

MTIME = 1400000000
GNU_MAGIC = (b"ustar ", b" \0")
USTAR_MAGIC = (b"ustar\0", b"00")

# 39 directories of 99 bytes and a 96-byte file: "src/..." is 4,000 bytes.
DEEP_DIRS = [b"%02d" % i + b"x" * 97 for i in range(39)]
DEEP_FILE = b"f" * 96
DEEP_PATH = b"/".join(DEEP_DIRS + [DEEP_FILE])
assert len(b"src/" + DEEP_PATH) == 4000

LONG_TARGET = b"../" * 60 + b"z" * 200  # 380 bytes


def _descend(root, rel):
    """An open descriptor of rel's parent directory and rel's last element."""
    parts = rel.split(b"/")
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    for p in parts[:-1]:
        nfd = os.open(p, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = nfd
    return fd, parts[-1]


class Tree:
    """Builds a tree beneath root without ever forming its long paths."""

    def __init__(self, root):
        self.root = os.fsencode(root)
        os.mkdir(self.root)

    def _make(self, rel, create, mode, owner):
        fd, last = _descend(self.root, rel)
        try:
            create(fd, last)
            if owner is not None:
                os.chown(last, *owner, dir_fd=fd, follow_symlinks=False)
            if mode is not None:
                os.chmod(last, mode, dir_fd=fd)
        finally:
            os.close(fd)

    def dir(self, rel, mode=0o755, owner=None):
        self._make(rel, lambda fd, n: os.mkdir(n, dir_fd=fd), mode, owner)

    def dirs(self, rels, **kw):
        for i in range(len(rels)):
            self.dir(b"/".join(rels[:i + 1]), **kw)

    def file(self, rel, data, mode=0o644, owner=None):
        def create(fd, n):
            f = os.open(n, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600, dir_fd=fd)
            try:
                os.write(f, data)
            finally:
                os.close(f)
        self._make(rel, create, mode, owner)

    def symlink(self, rel, target, owner=None):
        self._make(rel, lambda fd, n: os.symlink(target, n, dir_fd=fd), None, owner)

    def owner(self, uid, gid):
        os.chown(self.root, uid, gid)

    def set_times(self):
        """One fixed time per entry, children first, so a reader that loses
        the time cannot pass by chance."""
        for i, (_, dirnames, filenames, dirfd) in enumerate(
                os.fwalk(self.root, topdown=False)):
            for j, n in enumerate(filenames + dirnames):
                t = MTIME + 1000 * i + j
                os.utime(n, (t, t), dir_fd=dirfd, follow_symlinks=False)
        os.utime(self.root, (MTIME - 1, MTIME - 1))


def raw_headers(test, path):
    """The archive's header blocks, extended header members included, in
    order; checks that the checksums are right and the end marker closes it."""
    with open(path, "rb") as f:
        raw = RawArchive(f.read())
    test.assertFalse(raw.cut, "archive cut short")
    test.assertTrue(raw.marker, "not closed by the end marker")
    out = []
    for h in raw.members:
        # The right sum, as six octal digits, a NUL and a space.
        test.assertTrue(h["chksum_ok"], h["name"])
        test.assertEqual(h["chksum"], b"%06o\0 " % int(h["chksum"][:6], 8), h["name"])
        out.append({"typeflag": h["typeflag"], "magic": (h["magic"], h["version"]),
                    "name": h["name"], "prefix": h["prefix"], "content": h["content"]})
    return out


# Extraction through each peer, with owners as root.
PY_EXTRACT = r"""
import sys, tarfile
kw = {"numeric_owner": True}
if hasattr(tarfile, "fully_trusted_filter"):
    kw["filter"] = "fully_trusted"
with tarfile.open(sys.argv[1], encoding="utf-8", errors="surrogateescape") as tf:
    tf.extractall(".", **kw)
"""


def extract_gnu(archive, out, invalid_utf8):
    run_tool(["tar", "-xpf", archive, "-C", out] +
             (["--same-owner", "--numeric-owner"] if IS_ROOT else []))


# The writer's records carry no "hdrcharset", so bsdtar takes every path as
# UTF-8: for bytes that are not, it warns and exits 1, yet keeps the bytes.
BSDTAR_CHARSET_WARNINGS = {
    b"bsdtar: Pathname can't be converted from UTF-8 to current locale.",
    b"bsdtar: Linkname can't be converted from UTF-8 to current locale.",
    b"bsdtar: Error exit delayed from previous errors.",
}


def extract_bsdtar(archive, out, invalid_utf8):
    env = env_utc()
    env["LC_ALL"] = "C.UTF-8"
    cmd = ["bsdtar", "-xpf", archive, "-C", out] + (["--numeric-owner"] if IS_ROOT else [])
    p = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=60)
    warnings_only = set(p.stderr.splitlines()) <= BSDTAR_CHARSET_WARNINGS
    if p.returncode != 0 and not (invalid_utf8 and p.returncode == 1 and warnings_only):
        raise AssertionError(f"bsdtar exit {p.returncode}: {p.stderr[:2000]!r}")


def extract_python(archive, out, invalid_utf8):
    # From inside `out`: the joined absolute paths would exceed PATH_MAX.
    subprocess.run([sys.executable, "-c", PY_EXTRACT, archive], cwd=out, env=env_utc(),
                   stdin=subprocess.DEVNULL, capture_output=True, check=True, timeout=60)


EXTRACTORS = [("gnu tar", extract_gnu), ("bsdtar", extract_bsdtar),
              ("python tarfile", extract_python)]


def member_names(base):
    """The member names cairn gives a tree archived as "src"."""
    return {b"src"} | {b"src/" + k for k in base if k != b"."}


class RoundTrip:
    """Archives the tree that setUp built in src with cairn; each peer must
    give it back. Mixed into a TempDirCase."""

    INVALID_UTF8 = False  # the tree holds names or targets that are not UTF-8

    def archive_tree(self):
        self.src = os.path.join(self.tmp, "src")
        self.before = snapshot(self.src, owners=IS_ROOT, as_bytes=True)
        self.archive = os.path.join(self.tmp, "t.tar")
        assert_succeeds(self, run_cairn(["-cf", "t.tar", "src"], cwd=self.tmp))

    def check_extracts_the_same_tree(self, reader, extract, skip=lambda rec: False):
        out = os.path.join(self.tmp, "out-" + reader.replace(" ", "-"))
        os.mkdir(out)
        extract(self.archive, out, self.INVALID_UTF8)
        got = snapshot(os.path.join(out, "src"), owners=IS_ROOT, as_bytes=True)
        want = self.before
        left_out = {k for k, rec in want.items() if skip(rec)}
        self.assertEqual({k: v for k, v in got.items() if k not in left_out},
                         {k: v for k, v in want.items() if k not in left_out})

    def test_peers_extract_the_same_tree(self):
        for reader, extract in EXTRACTORS:
            with self.subTest(reader=reader):
                self.check_extracts_the_same_tree(reader, extract)

    def test_python_tarfile_reads_every_member(self):
        with tarfile.open(self.archive, "r:", encoding="utf-8",
                          errors="surrogateescape") as tf:
            members = {os.fsencode(m.name): m for m in tf.getmembers()}
            self.assertEqual(set(members), member_names(self.before))
            for name, m in members.items():
                rel = b"." if name == b"src" else name[4:]
                want = self.before[rel]
                with self.subTest(name=name[-60:]):
                    if IS_ROOT:
                        self.assertEqual((m.uid, m.gid), want["owner"])
                    if m.issym():
                        self.assertEqual(os.fsencode(m.linkname), want["target"])
                        continue
                    self.assertEqual(m.mtime, want["mtime"])
                    if m.isreg():
                        data = tf.extractfile(m).read()
                        self.assertEqual(hashlib.sha256(data).hexdigest(), want["sha256"])

class LongAndNonAsciiNamesTest(RoundTrip, TempDirCase):
    """Names at each length limit, 4,000-byte paths, non-ASCII and invalid
    UTF-8 names, and link targets long or non-ASCII."""

    INVALID_UTF8 = True

    def setUp(self):
        super().setUp()
        t = Tree(os.path.join(self.tmp, "src"))
        for n in (100, 101, 255):
            t.file(b"e" * n, pattern_bytes(n, n))
        # Member names of 100 and 101 bytes; 256 (the longest split) and 257.
        t.file(b"d" * 96, b"100")
        t.file(b"d" * 97, b"101")
        t.dir(b"p" * 151)
        t.file(b"p" * 151 + b"/" + b"r" * 100, b"256")
        t.dir(b"q" * 152)
        t.file(b"q" * 152 + b"/" + b"r" * 100, b"257")
        t.dir(b"D" * 255)
        t.dirs(DEEP_DIRS)
        t.file(DEEP_PATH, pattern_bytes(3000, 7), mode=0o600)
        t.symlink(b"/".join(DEEP_DIRS) + b"/up", LONG_TARGET)
        t.file("café".encode(), "crème\n".encode())
        t.dir("日本語".encode(), mode=0o750)
        t.file("日本語/ファイル".encode(), pattern_bytes(700, 3))
        t.file(b"\xff\xfe", b"invalid utf-8")
        t.dir(b"bad\x80dir")
        t.file(b"bad\x80dir/x", b"x")
        t.symlink(b"link100", b"t/" * 50)
        t.symlink(b"link101", b"t/" * 50 + b"u")
        t.symlink(b"linklong", LONG_TARGET)
        t.symlink(b"linkutf8", "café/ü".encode())
        t.symlink(b"linkbad", b"\xff\x80")
        t.symlink("ü-link".encode(), "über".encode())
        t.set_times()
        self.archive_tree()

    def test_headers_split_what_fits_and_record_the_rest(self):
        raw = raw_headers(self, self.archive)
        for m in raw:
            self.assertEqual(m["magic"], USTAR_MAGIC, m["name"])
        headers = {(m["prefix"], m["name"]) for m in raw if m["typeflag"] != b"x"}
        # Split: the 256-byte name, and "src" off 101 to 104-byte names.
        self.assertIn((b"src/" + b"p" * 151, b"r" * 100), headers)
        self.assertIn((b"src", b"d" * 97), headers)
        self.assertIn((b"src", b"e" * 100), headers)
        self.assertIn((b"", b"src/" + b"d" * 96), headers)
        # Names that cannot be split, and non-ASCII ones, go into "path" records.
        paths = [m["content"] for m in raw if m["typeflag"] == b"x"]
        for want in (b"src/" + b"q" * 152 + b"/" + b"r" * 100, b"src/" + DEEP_PATH,
                     b"src/" + b"e" * 101, b"src/" + b"e" * 255,
                     b"src/\xff\xfe", "src/café".encode()):
            record = b" path=" + want + b"\n"
            self.assertTrue(any(p.endswith(record) for p in paths), want[-40:])

    def test_gnu_tar_lists_every_name_and_target(self):
        out = run_tool(["tar", "--quoting-style=literal", "-tvf", self.archive]).stdout
        got = {}
        for line in out.splitlines():
            name = line.split(None, 5)[5]
            name, _, target = name.partition(b" -> ")
            got[name] = target
        self.assertEqual(set(got), member_names(self.before))
        for rel, rec in self.before.items():
            if "target" in rec:
                self.assertEqual(got[b"src/" + rel], rec["target"], rel[-40:])


@unittest.skipUnless(IS_ROOT, "owners above 2097151 need chown, so root")
class LargeOwnersTest(RoundTrip, TempDirCase):
    """Owner and group ids above the octal range, with long names in the
    same archive: from the first member on, every header carries the GNU
    magic, and long names must reach every peer whole."""

    BIG = (3000000, 4294967294)

    def setUp(self):
        super().setUp()
        t = Tree(os.path.join(self.tmp, "src"))
        # The top directory is the first member: base-256 from block one.
        t.owner(*self.BIG)
        t.file(b"plain", b"plain", owner=(0, 0))
        t.file(b"octal-max", b"max", owner=(2097151, 2097151))
        t.file(b"first-big", b"big", owner=(2097152, 0))
        t.file(b"s" * 99, b"splittable, but not under this magic", owner=(3000000, 3000000))
        t.dir(b"p" * 151, owner=(0, 4294967294))
        t.file(b"p" * 151 + b"/" + b"r" * 100, b"256", owner=(4294967294, 2097152))
        t.dirs(DEEP_DIRS, owner=(3000000, 0))
        t.file(DEEP_PATH, pattern_bytes(5000, 9), owner=self.BIG)
        t.file("ñandú".encode(), b"non-ASCII", owner=(4294967294, 2097151))
        t.symlink(b"link", LONG_TARGET, owner=self.BIG)
        t.set_times()
        self.archive_tree()

    def test_every_header_carries_the_gnu_magic_and_no_prefix(self):
        raw = raw_headers(self, self.archive)
        for m in raw:
            self.assertEqual(m["magic"], GNU_MAGIC, m["name"])
            self.assertEqual(m["prefix"], b"", m["name"])
        extended = [m for m in raw if m["typeflag"] == b"x"]
        bodies = b"".join(m["content"] for m in extended)
        for name in (b"s" * 99, b"p" * 151 + b"/" + b"r" * 100, DEEP_PATH):
            self.assertIn(b" path=src/" + name + b"\n", bodies)
        self.assertIn(b" linkpath=" + LONG_TARGET + b"\n", bodies)
        self.assertNotIn(b" uid=", bodies)
        self.assertNotIn(b" gid=", bodies)

    def test_gnu_tar_lists_the_owners(self):
        out = run_tool(["tar", "--numeric-owner", "--quoting-style=literal", "-tvf",
                        self.archive]).stdout
        got = {}
        for line in out.splitlines():
            _, owner, _, _, _, name = line.split(None, 5)
            got[name.split(b" -> ")[0]] = owner.decode()
        want = {b"src/" + k if k != b"." else b"src": "%d/%d" % v["owner"]
                for k, v in self.before.items()}
        self.assertEqual(got, want)


@unittest.skipUnless(os.environ.get("CAIRN_SLOW_TESTS") == "1",
                     "reads and writes 8 GiB; set CAIRN_SLOW_TESTS=1 to run")
class HugeFileTest(TempDirCase):
    """A member of 8 GiB + 1 bytes from a sparse file. It reads 8 GiB through
    cairn and writes an archive as large (about 20 seconds), so it runs only
    when asked for:

        cd tests && CAIRN_SLOW_TESTS=1 CAIRN=/path/to/build/cairn TZ=UTC \\
            python3 -m unittest -v e2e_longnames.HugeFileTest
    """

    def test_size_above_8_gib(self):
        size = 8 * 1024**3 + 1
        os.mkdir(os.path.join(self.tmp, "src"))
        huge = os.path.join(self.tmp, "src", "huge")
        with open(huge, "wb") as f:
            f.truncate(size)
            f.seek(size - 1)
            f.write(b"!")
        os.utime(huge, (MTIME, MTIME))
        archive = os.path.join(self.tmp, "h.tar")
        assert_succeeds(self, run_cairn(["-cf", "h.tar", "src"], cwd=self.tmp, timeout=900))

        padded = (size + BLOCK - 1) // BLOCK * BLOCK
        self.assertEqual(os.path.getsize(archive), 2 * BLOCK + padded + 2 * BLOCK)
        with open(archive, "rb") as f:
            top = f.read(BLOCK)
            header = f.read(BLOCK)
            f.seek(2 * BLOCK + size - 1)
            self.assertEqual(f.read(padded - size + 1), b"!" + bytes(padded - size))
        self.assertEqual(top[257:265], b"ustar\x0000")
        self.assertEqual(header[:9], b"src/huge\0")
        self.assertEqual(header[124:136], b"\x80" + bytes(6) + b"\x02\0\0\0\x01")
        self.assertEqual(header[257:265], b"ustar  \0")

        out = run_tool(["tar", "--numeric-owner", "-tvf", archive]).stdout.splitlines()
        self.assertEqual(len(out), 2)
        fields = out[1].split(None, 5)
        self.assertEqual((fields[2], fields[5]), (str(size).encode(), b"src/huge"))


if __name__ == "__main__":
    unittest.main()
