"""End-to-end tests of trees deeper than a path one system call takes (4,096
bytes): a tree 10,000 levels deep archived and extracted again, the same
tree as GNU tar archives it, links on the way of deep members that stay
beneath the working directory or lead out of it, and members whose missing
parents run thousands of levels deep.

Such trees are built, walked and removed a directory descriptor at a time;
whole paths to them do not fit one call."""

import hashlib
import io
import os
import resource
import shutil
import stat
import subprocess
import tarfile
import tempfile
import unittest

from e2e_util import (TempDirCase, assert_fails_with, assert_succeeds, make_temp_dir,
                      pattern_bytes, run_cairn, run_tool)

LEADS_OUT = "a symbolic link on its way leads out of the extraction directory"

DEPTH = 10000


def umask_022():
    os.umask(0o022)


def chain(levels, name="d"):
    return "/".join([name] * levels)


def build_chain(top, depth, files=(), modes=None):
    """top/d/d/... `depth` directories below top, each made relative to its
    parent; files maps a level (0: top) to the content of a file "f" there,
    modes a level to its directory's mode, set once everything is in."""
    modes = modes or {}
    os.mkdir(top)
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    for level in range(depth + 1):
        if level in files:
            out = os.open("f", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644, dir_fd=fd)
            os.write(out, files[level])
            os.close(out)
        if level == depth:
            break
        os.mkdir("d", 0o755, dir_fd=fd)
        nfd = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = nfd
    # Back up, setting the modes on the way.
    for level in range(depth, -1, -1):
        if level in modes:
            os.chmod(fd, modes[level])
        if level == 0:
            break
        up = os.open("..", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = up
    os.close(fd)


def open_dir(root, rel):
    """A descriptor of root/rel, opened a name at a time."""
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    for name in rel.split("/") if rel else []:
        nfd = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
        os.close(fd)
        fd = nfd
    return fd


def deep_listing(root):
    """What extraction restores of the tree at root, in a fixed order: for
    each entry its depth, name and kind, a directory's mode, a file's mode
    and digest. Walked holding one descriptor, climbing back by ".."."""
    out = []
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    stack = [iter(sorted(os.listdir(fd)))]
    while stack:
        name = next(stack[-1], None)
        if name is None:
            stack.pop()
            if stack:
                up = os.open("..", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                os.close(fd)
                fd = up
            continue
        st = os.stat(name, dir_fd=fd, follow_symlinks=False)
        rec = (len(stack), name, stat.filemode(st.st_mode))
        if stat.S_ISREG(st.st_mode):
            with os.fdopen(os.open(name, os.O_RDONLY, dir_fd=fd), "rb") as f:
                rec += (hashlib.sha256(f.read()).hexdigest(),)
        out.append(rec)
        if stat.S_ISDIR(st.st_mode):
            sub = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = sub
            stack.append(iter(sorted(os.listdir(fd))))
    os.close(fd)
    return out


def remove_deep(path):
    """rm and chmod walk deep trees without running out of path length."""
    if os.path.lexists(path):
        subprocess.run(["chmod", "-R", "u+rwx", path], check=True)
        subprocess.run(["rm", "-rf", path], check=True)


def archive_bytes(members):
    """A pax archive of (name, kind, data) members, as Python's tarfile
    writes them."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.PAX_FORMAT) as t:
        for name, kind, data in members:
            info = tarfile.TarInfo(name)
            info.type = kind
            info.mode = 0o755 if kind == tarfile.DIRTYPE else 0o644
            info.mtime = 1400000000
            info.size = len(data)
            t.addfile(info, io.BytesIO(data) if data else None)
    return buf.getvalue()


class TenThousandLevelsTest(unittest.TestCase):
    """One source tree for both tests: a chain of DEPTH directories with
    files at the piece boundaries of a path (levels 2048 and 4096) and
    elsewhere, and directories whose modes deny the owner writing, which
    extraction sets last."""

    @classmethod
    def setUpClass(cls):
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        if hard != resource.RLIM_INFINITY and hard < DEPTH + 100:
            raise unittest.SkipTest("hard limit on open files below %d" % (DEPTH + 100))
        cls.tmp = make_temp_dir()
        files = {level: pattern_bytes(size, seed=level)
                 for level, size in [(0, 1), (2048, 513), (4096, 0), (7000, 70000), (DEPTH, 9)]}
        build_chain(os.path.join(cls.tmp, "src"), DEPTH, files,
                    {3000: 0o750, 9000: 0o555, DEPTH: 0o500})
        cls.want = deep_listing(os.path.join(cls.tmp, "src"))
        assert len(cls.want) == DEPTH + len(files)

    @classmethod
    def tearDownClass(cls):
        remove_deep(cls.tmp)

    def extract_and_compare(self, archive, dest):
        os.mkdir(dest)
        proc = subprocess.run([os.environ["CAIRN"], "-xf", archive], cwd=dest,
                              env=dict(os.environ, TZ="UTC", PWD=dest), capture_output=True,
                              stdin=subprocess.DEVNULL, preexec_fn=umask_022, timeout=120)
        assert_succeeds(self, proc)
        self.assertEqual(deep_listing(os.path.join(dest, "src")), self.want)

    def test_cairn_archive_extracts_to_the_same_tree(self):
        archive = os.path.join(self.tmp, "out.tar")
        assert_succeeds(self, run_cairn(["-cf", archive, "src"], cwd=self.tmp, timeout=120))
        self.extract_and_compare(archive, os.path.join(self.tmp, "dest"))

    def test_gnu_tar_archive_extracts_to_the_same_tree(self):
        archive = os.path.join(self.tmp, "gnu.tar")
        run_tool(["tar", "-cf", archive, "src"], cwd=self.tmp)
        self.extract_and_compare(archive, os.path.join(self.tmp, "gnu-dest"))


class DeepLinksTest(TempDirCase):
    """A tree already in the working directory, 3,000 levels deep (paths of
    6,000 bytes, two pieces), with links on the way of deep members."""

    LEVELS = 3000

    def setUp(self):
        super().setUp()
        self.root = os.path.join(self.tmp, "root")
        self.outside = os.path.join(self.tmp, "outside")
        os.mkdir(self.outside)
        build_chain(self.root, self.LEVELS)
        self.addCleanup(remove_deep, self.root)
        # Level 2100 lies in a path's second piece, which starts at level
        # 2049: "up" climbs 100 levels, above that piece, to a directory
        # beside level 2001, and stays beneath the root.
        fd = open_dir(self.root, chain(2000))
        os.mkdir("side", dir_fd=fd)
        os.close(fd)
        fd = open_dir(self.root, chain(2100))
        os.symlink("../" * 100 + "side", "up", dir_fd=fd)
        os.close(fd)
        # Level 2500: "out" climbs to "hop" at level 1200, which climbs past
        # the root to the directory beside it (a target holds 4,095 bytes).
        fd = open_dir(self.root, chain(1200))
        os.symlink("../" * 1201 + "outside", "hop", dir_fd=fd)
        os.close(fd)
        fd = open_dir(self.root, chain(2500))
        os.symlink("../" * 1300 + "hop", "out", dir_fd=fd)
        os.close(fd)

    def extract(self, members):
        return run_cairn(["-xf", "-"], cwd=self.root, stdin=archive_bytes(members), timeout=120)

    def test_a_link_that_climbs_above_a_piece_stays_beneath(self):
        up = chain(2100) + "/up"
        assert_succeeds(self, self.extract([
            (up + "/f", tarfile.REGTYPE, b"through\n"),
            (up + "/new", tarfile.DIRTYPE, b""),
            (up + "/new/g", tarfile.REGTYPE, b"below\n"),
        ]))
        fd = open_dir(self.root, chain(2000) + "/side")
        with os.fdopen(os.open("f", os.O_RDONLY, dir_fd=fd), "rb") as f:
            self.assertEqual(f.read(), b"through\n")
        with os.fdopen(os.open("new/g", os.O_RDONLY, dir_fd=fd), "rb") as f:
            self.assertEqual(f.read(), b"below\n")
        os.close(fd)

    def test_a_link_that_leads_out_refuses_the_member(self):
        out = chain(2500) + "/out"
        for name, kind in [(out + "/f", tarfile.REGTYPE), (out + "/sub", tarfile.DIRTYPE),
                           (out + "/sub/f", tarfile.REGTYPE)]:
            with self.subTest(kind=kind, name=name[-6:]):
                shown = name + "/" if kind == tarfile.DIRTYPE else name  # as tarfile writes it
                assert_fails_with(self, self.extract([(name, kind, b"x")]),
                                  "refusing archive member %s: %s" % (shown, LEADS_OUT))
                self.assertEqual(os.listdir(self.outside), [])

    def test_a_file_member_at_the_link_replaces_it(self):
        out = chain(2500) + "/out"
        assert_succeeds(self, self.extract([(out, tarfile.REGTYPE, b"in its place\n")]))
        fd = open_dir(self.root, chain(2500))
        self.assertTrue(stat.S_ISREG(os.stat("out", dir_fd=fd, follow_symlinks=False).st_mode))
        os.close(fd)
        self.assertEqual(os.listdir(self.outside), [])


class DeepMissingParentsTest(TempDirCase):
    def setUp(self):
        super().setUp()
        self.root = os.path.join(self.tmp, "root")
        os.mkdir(self.root)
        self.addCleanup(remove_deep, self.root)

    def test_a_lone_member_makes_ten_thousand_parents(self):
        name = chain(DEPTH, "a") + "/f"
        assert_succeeds(self, run_cairn(["-xf", "-"], cwd=self.root, timeout=120,
                                        stdin=archive_bytes([(name, tarfile.REGTYPE, b"deep\n")])))
        listing = deep_listing(self.root)
        self.assertEqual(len(listing), DEPTH + 1)
        self.assertEqual(listing[-1][:2], (DEPTH + 1, "f"))
        self.assertEqual(listing[-1][3], hashlib.sha256(b"deep\n").hexdigest())

    def test_a_file_in_the_way_is_named(self):
        members = [("a/a", tarfile.REGTYPE, b"x"),
                   (chain(DEPTH, "a") + "/z", tarfile.DIRTYPE, b"")]
        proc = run_cairn(["-xf", "-"], cwd=self.root, stdin=archive_bytes(members))
        assert_fails_with(self, proc, "mkdir %s/a/a: not a directory" % self.root)


if __name__ == "__main__":
    unittest.main()
