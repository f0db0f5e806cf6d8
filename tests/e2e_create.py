"""End-to-end tests of archive creation: the built binary on real trees, its
archives read back by GNU tar and Python's tarfile, and its failures."""

import datetime
import os
import resource
import socket
import stat
import tarfile
import unittest

from e2e_util import (BLOCK, IS_ROOT, NOBODY_GID, NOBODY_UID, PREVIOUS_ARCHIVE, TempDirCase,
                      all_cpus, assert_fails_with, assert_previous_kept, assert_succeeds,
                      failing_outputs, in_place_archive, make_temp_dir, pattern_bytes,
                      read_raw, remove_tree, run_cairn, run_tool, snapshot, write_file)

BASE_MTIME = 1400000000
SIZES = [1, 511, 512, 513, 100000]
LONG_NAME = "n" * 96  # "src/" + this is a 100-byte member name

TYPEFLAGS = {stat.S_IFREG: b"0", stat.S_IFDIR: b"5", stat.S_IFLNK: b"2",
             stat.S_IFCHR: b"3", stat.S_IFBLK: b"4", stat.S_IFIFO: b"6"}


def roundup(n):
    return (n + BLOCK - 1) // BLOCK * BLOCK


def build_tree(src):
    """A tree with every kind the walk meets; root-only parts when root."""
    os.makedirs(os.path.join(src, "nested", "a", "b", "c"))
    os.makedirs(os.path.join(src, "nested", "a", "empty-dir"))
    os.mkdir(os.path.join(src, "sizes"))
    write_file(os.path.join(src, "empty"), b"", 0o644)
    for i, n in enumerate(SIZES):
        write_file(os.path.join(src, "sizes", f"f{n}"), pattern_bytes(n, i), 0o644)
    write_file(os.path.join(src, "nested", "a", "b", "c", "deep.txt"), b"deep\n", 0o644)
    write_file(os.path.join(src, "exec"), b"#!/bin/sh\n", 0o755)
    write_file(os.path.join(src, "private"), b"secret\n", 0o600)
    write_file(os.path.join(src, "readonly"), b"ro\n", 0o444)
    write_file(os.path.join(src, LONG_NAME), b"long name\n", 0o644)
    os.chmod(os.path.join(src, "nested", "a", "empty-dir"), 0o700)
    os.symlink("sizes/f513", os.path.join(src, "link"))
    os.symlink("no/such/target", os.path.join(src, "dangling"))
    os.link(os.path.join(src, "sizes", "f511"), os.path.join(src, "hard"))
    os.mkfifo(os.path.join(src, "fifo"), 0o644)
    os.chmod(os.path.join(src, "fifo"), 0o644)
    if IS_ROOT:
        os.mknod(os.path.join(src, "chardev"), stat.S_IFCHR | 0o640, os.makedev(1, 3))
        os.mknod(os.path.join(src, "blockdev"), stat.S_IFBLK | 0o600, os.makedev(7, 200))
        owned = os.path.join(src, "owned")
        write_file(owned, b"owned by someone else\n")
        os.chown(owned, 1234, 5678)
        os.chmod(owned, 0o640)
        # chown clears set-id bits, so the mode comes after the owner.
        for name, mode in (("setuid", 0o4755), ("setgid", 0o2711)):
            write_file(os.path.join(src, name), b"\x7fELF", 0o644)
            os.chown(os.path.join(src, name), 4321, 8765)
            os.chmod(os.path.join(src, name), mode)
        sticky = os.path.join(src, "sticky")
        os.mkdir(sticky)
        write_file(os.path.join(sticky, "inside"), b"x" * 700, 0o664)
        os.chown(sticky, 1234, 5678)
        os.chmod(sticky, 0o1777)
    # Distinct whole-second mtimes, children before their directories; one
    # fractional time, which the archive rounds down.
    entries = []
    for dirpath, dirnames, filenames in os.walk(src, topdown=False):
        entries += [os.path.join(dirpath, n) for n in filenames + dirnames]
    entries.append(src)
    for i, path in enumerate(entries):
        t = BASE_MTIME + 61 * i + (0.75 if path.endswith("f512") else 0)
        os.utime(path, (t, t), follow_symlinks=False)


def walk_tree(root, top):
    """(member name, path) for every entry beneath root, named under top."""
    out = [(top, root)]
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        for n in dirnames + filenames:
            name = os.path.normpath(os.path.join(top, rel, n))
            out.append((name, os.path.join(dirpath, n)))
    return out


class RealTreeTest(unittest.TestCase):
    """One archive of a varied tree, made once and read by every peer."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = make_temp_dir()
        cls.addClassCleanup(remove_tree, cls.tmp)
        cls.src = os.path.join(cls.tmp, "src")
        build_tree(cls.src)
        cls.before = snapshot(cls.src, owners=IS_ROOT)
        cls.entries = walk_tree(cls.src, "src")
        cls.archive = os.path.join(cls.tmp, "tree.tar")
        cls.proc = run_cairn(["-cf", "tree.tar", "src"], cwd=cls.tmp)

    def setUp(self):
        assert_succeeds(self, self.proc)

    def extract_dir(self, name):
        d = os.path.join(self.tmp, name)
        os.mkdir(d)
        return d

    def test_headers_hold_each_entrys_status(self):
        raw = read_raw(self.archive)
        self.assertTrue(raw.marker and not raw.cut and raw.padding_zero)
        by_name = {m["name"].decode(): m for m in raw.members}
        self.assertEqual(len(by_name), len(raw.members), "a name appears twice")
        self.assertEqual(sorted(by_name), sorted(n for n, _ in self.entries))
        for name, path in self.entries:
            with self.subTest(name=name):
                m, st = by_name[name], os.lstat(path)
                kind = stat.S_IFMT(st.st_mode)
                self.assertTrue(m["chksum_ok"])
                self.assertEqual((m["magic"], m["version"]), (b"ustar\0", b"00"))
                self.assertEqual(oct(m["mode"]), oct(st.st_mode))
                self.assertEqual((m["uid"], m["gid"]), (st.st_uid, st.st_gid))
                self.assertEqual(m["mtime"], int(st.st_mtime))
                self.assertEqual(m["typeflag"], TYPEFLAGS[kind])
                self.assertEqual((m["uname"], m["gname"], m["prefix"]), (b"", b"", b""))
                want_link = os.fsencode(os.readlink(path)) if kind == stat.S_IFLNK else b""
                self.assertEqual(m["linkname"], want_link)
                if kind in (stat.S_IFCHR, stat.S_IFBLK):
                    want_dev = (os.major(st.st_rdev), os.minor(st.st_rdev))
                else:
                    want_dev = (0, 0)
                self.assertEqual((m["devmajor"], m["devminor"]), want_dev)
                if kind == stat.S_IFREG:
                    self.assertEqual(m["size"], st.st_size)
                    with open(path, "rb") as f:
                        self.assertEqual(m["content"], f.read())
                else:
                    self.assertEqual(m["size"], 0)

    def test_directories_come_before_their_contents(self):
        names = read_raw(self.archive).names()
        self.assertEqual(names[0], b"src")
        seen = set()
        for n in names:
            parent = os.path.dirname(n)
            if parent:
                self.assertIn(parent, seen, f"{n!r} before its directory")
            seen.add(n)

    def test_length_is_headers_plus_padded_contents_plus_marker(self):
        want = 1024
        for _, path in self.entries:
            st = os.lstat(path)
            want += BLOCK + (roundup(st.st_size) if stat.S_ISREG(st.st_mode) else 0)
        self.assertEqual(os.path.getsize(self.archive), want)

    def test_gnu_tar_lists_every_member(self):
        out = run_tool(["tar", "--numeric-owner", "--full-time", "-tvf", self.archive])
        got = {}
        for line in out.stdout.decode().splitlines():
            mode, owner, size, day, clock, name = line.split(None, 5)
            got[name] = (mode, owner, size, f"{day} {clock}")
        want = {}
        for name, path in self.entries:
            st = os.lstat(path)
            if stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode):
                size = f"{os.major(st.st_rdev)},{os.minor(st.st_rdev)}"
            else:
                size = str(st.st_size if stat.S_ISREG(st.st_mode) else 0)
            when = datetime.datetime.fromtimestamp(int(st.st_mtime), datetime.timezone.utc)
            if stat.S_ISLNK(st.st_mode):
                name += " -> " + os.readlink(path)
            want[name] = (stat.filemode(st.st_mode), f"{st.st_uid}/{st.st_gid}", size,
                          when.strftime("%Y-%m-%d %H:%M:%S"))
        self.assertEqual(got, want)

    def test_bsdtar_lists_every_member(self):
        out = run_tool(["bsdtar", "-tf", self.archive])
        self.assertEqual(sorted(out.stdout.decode().splitlines()),
                         sorted(n for n, _ in self.entries))

    def test_gnu_tar_extracts_the_same_tree(self):
        out = self.extract_dir("gnu")
        owner = ["--same-owner", "--numeric-owner"] if IS_ROOT else []
        run_tool(["tar", "-xpf", self.archive, "-C", out] + owner)
        self.assertEqual(snapshot(os.path.join(out, "src"), owners=IS_ROOT), self.before)

    def test_python_tarfile_reads_and_extracts_the_same_tree(self):
        with tarfile.open(self.archive, "r:") as tf:
            members = tf.getmembers()
            self.assertEqual(sorted(m.name for m in members),
                             sorted(n for n, _ in self.entries))
            for m in members:
                st = os.lstat(os.path.join(self.tmp, m.name))
                with self.subTest(name=m.name):
                    self.assertEqual(m.mode & 0o7777, stat.S_IMODE(st.st_mode))
                    self.assertEqual((m.uid, m.gid, m.mtime),
                                     (st.st_uid, st.st_gid, int(st.st_mtime)))
                    if m.isreg():
                        with open(os.path.join(self.tmp, m.name), "rb") as f:
                            self.assertEqual(tf.extractfile(m).read(), f.read())
            out = self.extract_dir("py")
            kwargs = {"numeric_owner": True}
            if hasattr(tarfile, "fully_trusted_filter"):
                kwargs["filter"] = "fully_trusted"
            tf.extractall(out, **kwargs)
        self.assertEqual(snapshot(os.path.join(out, "src"), owners=IS_ROOT), self.before)


class MemberNamesTest(TempDirCase):
    """Member names follow the source argument as typed."""

    def test_names_for_each_way_of_writing_the_source(self):
        data = os.path.join(self.tmp, "data")
        os.makedirs(os.path.join(data, "sub"))
        write_file(os.path.join(data, "f1"), b"one")
        write_file(os.path.join(data, "sub", "f2"), b"two")
        os.makedirs(os.path.join(self.tmp, "other", "up"))
        os.symlink("data", os.path.join(self.tmp, "link"))
        t = self.tmp.lstrip("/")
        cases = [
            (self.tmp + "/data", self.tmp, [f"{t}/data", f"{t}/data/f1", f"{t}/data/sub",
                                            f"{t}/data/sub/f2"]),
            (self.tmp + "/data/", self.tmp, [f"{t}/data/", f"{t}/data//f1",
                                             f"{t}/data/sub", f"{t}/data/sub/f2"]),
            ("/" + self.tmp + "/data", self.tmp, [f"{t}/data", f"{t}/data/f1",
                                                  f"{t}/data/sub", f"{t}/data/sub/f2"]),
            ("./data", self.tmp, ["./data", "./data/f1", "data/sub", "data/sub/f2"]),
            ("data", self.tmp, ["data", "data/f1", "data/sub", "data/sub/f2"]),
            (".", data, [".", "./f1", "sub", "sub/f2"]),
            # Everything up to the last ".." goes, like leading '/' bytes, for
            # files and directories alike.
            ("../data", os.path.join(self.tmp, "other"),
             ["data", "data/f1", "data/sub", "data/sub/f2"]),
            ("data/../data", self.tmp, ["data", "data/f1", "data/sub", "data/sub/f2"]),
            ("other/up/../../data", self.tmp, ["data", "data/f1", "data/sub", "data/sub/f2"]),
            # A source that is a link to a directory is walked through the link.
            ("link", self.tmp, ["link", "link/f1", "link/sub", "link/sub/f2"]),
        ]
        archive = os.path.join(self.tmp, "names.tar")
        for source, cwd, want in cases:
            with self.subTest(source=source, cwd=cwd):
                assert_succeeds(self, run_cairn(["-cf", archive, source], cwd=cwd))
                raw = read_raw(archive)
                self.assertTrue(raw.marker)
                names = [n.decode() for n in raw.names()]
                self.assertEqual(sorted(names), sorted(want))
                self.assertEqual(names[0], want[0])
                self.assertLess(names.index(want[2]), names.index(want[3]))
                by_name = {m["name"].decode(): m for m in raw.members}
                self.assertEqual([by_name[n]["typeflag"] for n in want],
                                 [b"5", b"0", b"5", b"0"])
                self.assertEqual(by_name[want[3]]["content"], b"two")


    def test_source_of_dot_dot_names_its_top_dot(self):
        # Nothing is left of ".." after its last "..": an empty name, which
        # bsdtar refuses and GNU tar replaces. The top is "." instead, and the
        # rest keep their names. Enough small files for workers to read
        # ahead, so all CPUs and one are both tried.
        tree = os.path.join(self.tmp, "tree")
        cwd = os.path.join(tree, "here")
        os.makedirs(os.path.join(tree, "sub"))
        os.mkdir(cwd)
        files = [f"f{i:02}" for i in range(40)]
        for n in files:
            write_file(os.path.join(tree, n), n.encode())
        write_file(os.path.join(tree, "sub", "g"), b"g")
        want = sorted([".", "here", "sub", "sub/g"] + files)
        archives = {}
        for cpus in (all_cpus(), "0"):
            with self.subTest(cpus=cpus):
                archive = os.path.join(self.tmp, f"up-{len(archives)}.tar")
                assert_succeeds(self, run_cairn(["-cf", archive, ".."], cwd=cwd, cpus=cpus))
                with open(archive, "rb") as f:
                    archives[cpus] = f.read()
                for tool in (["tar"], ["bsdtar"]):
                    listed = run_tool(tool + ["-tf", archive])
                    self.assertEqual(listed.stderr, b"", tool)
                    names = listed.stdout.decode().splitlines()
                    self.assertEqual(names[0], ".", tool)
                    self.assertEqual(sorted(names), want, tool)
        self.assertEqual(archives[all_cpus()], archives["0"])

    def test_tree_is_the_one_the_kernel_resolves(self):
        # "lnk/.." is x to the kernel, so "lnk/../data" is x/data, every level
        # of it; names come from the walk paths less everything up to their
        # last "..", files and directories alike.
        for top in ("data", "x/data"):
            os.makedirs(os.path.join(self.tmp, top, "sub"))
            write_file(os.path.join(self.tmp, top, "f1"), top.encode())
            write_file(os.path.join(self.tmp, top, "sub", "f2"), top.encode())
        os.mkdir(os.path.join(self.tmp, "x", "y"))
        os.symlink("x/y", os.path.join(self.tmp, "lnk"))
        assert_succeeds(self, run_cairn(["-cf", "l.tar", "lnk/../data"], cwd=self.tmp))
        raw = read_raw(os.path.join(self.tmp, "l.tar"))
        got = {m["name"]: m["content"] for m in raw.members}
        self.assertEqual(got, {b"data": b"", b"data/f1": b"x/data",
                               b"data/sub": b"", b"data/sub/f2": b"x/data"})


class ArchiveFileTest(TempDirCase):
    def test_empty_directory_gives_one_member_and_the_marker(self):
        os.mkdir(os.path.join(self.tmp, "empty"))
        archive = os.path.join(self.tmp, "e.tar")
        write_file(archive, b"old contents " * 1000)  # truncated, not appended to
        assert_succeeds(self, run_cairn(["-cf", "e.tar", "empty"], cwd=self.tmp))
        with open(archive, "rb") as f:
            data = f.read()
        self.assertEqual(len(data), 1536)
        self.assertEqual(data[:6], b"empty\0")
        self.assertEqual(data[156:157], b"5")
        self.assertEqual(data[512:], bytes(1024))

    def test_new_archive_gets_0666_less_the_umask(self):
        os.mkdir(os.path.join(self.tmp, "d"))
        assert_succeeds(self, run_cairn(["-cf", "u.tar", "d"], cwd=self.tmp,
                                        preexec_fn=lambda: os.umask(0o027)))
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.tmp, "u.tar")).st_mode), 0o640)

    def test_archive_name_must_end_in_tar(self):
        os.mkdir(os.path.join(self.tmp, "d"))
        for name, ok in [("b.tar", True), ("backuptar", True), ("x.gtar", True),
                         ("tar", True), ("backup.TAR", False), ("backup.tgz", False),
                         ("a.tar.gz", False), ("ta", False), ("-", False)]:
            with self.subTest(name=name):
                proc = run_cairn(["-cf", name, "d"], cwd=self.tmp)
                path = os.path.join(self.tmp, name)
                if ok:
                    assert_succeeds(self, proc)
                    self.assertEqual(os.path.getsize(path), 1536)
                    os.unlink(path)
                else:
                    assert_fails_with(self, proc, "Please provide a valid tar filename")
                    self.assertFalse(os.path.exists(path))


class CommandLineTest(TempDirCase):
    def test_each_argument_check_and_its_message(self):
        os.mkdir(os.path.join(self.tmp, "src"))
        invalid = " is not a valid tar flag"
        cases = [
            ([], "Missing arguments"),
            (["-cf"], "Missing arguments"),
            (["-bogus"], "Missing arguments"),
            (["", "a.tar"], "tar flag cannot be empty. Please use -cf for creation or "
                            "-xf for extraction"),
            (["", "", ""], "tar flag cannot be empty. Please use -cf for creation or "
                           "-xf for extraction"),
            (["-x", "a.tar"], "-x" + invalid),
            *[([flag, "a.tar", "src"], flag + invalid)
              for flag in ["-c", "-f", "cf", "-fc", "-CF", "--cf", "-cvf", "-cf ", "-xf-"]],
            (["-cf", "", "src"], "Destination filename cannot be empty"),
            (["-cf", "", ""], "Destination filename cannot be empty"),
            (["-xf", ""], "Destination filename cannot be empty"),
            (["-cf", "a.tar"], "Source directory cannot be empty"),
            (["-cf", "a.tar", ""], "Source directory cannot be empty"),
            # Control bytes in an argument are escaped, so the line stays one line.
            (["-c\nf", "a.tar"], "-c\\nf" + invalid),
            (["\x1b[31m", "a.tar"], "\\x1b[31m" + invalid),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                assert_fails_with(self, run_cairn(args, cwd=self.tmp), message)
                self.assertEqual(os.listdir(self.tmp), ["src"], "no file may be created")


    def test_extra_arguments_fail_before_anything_is_opened(self):
        # Both directions: no archive is made, nothing is extracted, and the
        # check comes before the operation looks at any name.
        for d in ("d1", "d2"):
            os.mkdir(os.path.join(self.tmp, d))
            write_file(os.path.join(self.tmp, d, "f"), d.encode())
        os.makedirs(os.path.join(self.tmp, "src", "etc"))
        write_file(os.path.join(self.tmp, "src", "etc", "passwd"), b"root:x:0:0\n")
        assert_succeeds(self, run_cairn(["-cf", "backup.tar", "etc"],
                                        cwd=os.path.join(self.tmp, "src")))
        os.rename(os.path.join(self.tmp, "src", "backup.tar"),
                  os.path.join(self.tmp, "backup.tar"))
        out = os.path.join(self.tmp, "out")
        os.mkdir(out)
        before = sorted(os.listdir(self.tmp))
        creates = ": -cf takes an archive and a directory"
        extracts = ": -xf takes only an archive"
        cases = [
            (["-cf", "both.tar", "d1", "d2"], self.tmp, "unexpected argument d2" + creates),
            (["-cf", "both.tar", "d1", "d2", "d3"], self.tmp, "unexpected argument d2" + creates),
            (["-cf", "both.tar", "missing", "d2"], self.tmp, "unexpected argument d2" + creates),
            (["-cf", "both.zip", "d1", ""], self.tmp, 'unexpected argument ""' + creates),
            (["-xf", "../backup.tar", "etc/passwd"], out,
             "unexpected argument etc/passwd" + extracts),
            (["-xf", "-", "etc/passwd"], out, "unexpected argument etc/passwd" + extracts),
            (["-xf", "../missing.tar", "etc"], out, "unexpected argument etc" + extracts),
        ]
        for args, cwd, message in cases:
            with self.subTest(args=args):
                with open(os.path.join(self.tmp, "backup.tar"), "rb") as archive:
                    proc = run_cairn(args, cwd=cwd, stdin=archive)
                assert_fails_with(self, proc, message)
                self.assertEqual(sorted(os.listdir(self.tmp)), before)
                self.assertEqual(os.listdir(out), [])
        # Without the extra argument, the same archive extracts.
        assert_succeeds(self, run_cairn(["-xf", "../backup.tar"], cwd=out))
        self.assertEqual(os.listdir(out), ["etc"])


class FailureTest(TempDirCase):
    def cairn(self, *args, **kwargs):
        return run_cairn(list(args), cwd=self.tmp, **kwargs)

    def archive(self, name="out.tar"):
        return read_raw(os.path.join(self.tmp, name))

    def make_src(self, name="src"):
        path = os.path.join(self.tmp, name)
        os.mkdir(path)
        return path

    def outputs(self):
        """failing_outputs under self.tmp: (label, archive name relative to
        self.tmp, run keywords, the listing of its directory before the run)."""
        return [(label, os.path.relpath(path, self.tmp), kw,
                 sorted(os.listdir(os.path.dirname(path))))
                for label, path, kw in failing_outputs(self.tmp)]

    def left(self, label, archive, listing):
        """After a failed run: a replaced archive is as it was, and None is
        returned; an archive written in place is returned, as read."""
        path = os.path.join(self.tmp, archive)
        if label == "replacing":
            assert_previous_kept(self, path, listing)
            return None
        return read_raw(path)

    def test_missing_source_leaves_the_previous_archive(self):
        # In place, the archive is left empty.
        for source, shown in [("missing", "missing"), ("a\nb", "a\\nb"),
                              ("x\ty\x01z\x7f", "x\\ty\\x01z\\x7f")]:
            for label, archive, kw, listing in self.outputs():
                with self.subTest(source=source, output=label):
                    assert_fails_with(self, self.cairn("-cf", archive, source, **kw),
                                      f"open {shown}: no such file or directory")
                    raw = self.left(label, archive, listing)
                    if raw is not None:
                        self.assertEqual(raw.data, b"")

    def test_source_that_is_a_file(self):
        # In place, the archive is left with only its header.
        write_file(os.path.join(self.tmp, "plain"), pattern_bytes(1000))
        for label, archive, kw, listing in self.outputs():
            with self.subTest(output=label):
                assert_fails_with(self, self.cairn("-cf", archive, "plain", **kw),
                                  "readdirent: not a directory")
                raw = self.left(label, archive, listing)
                if raw is None:
                    continue
                self.assertEqual(len(raw.data), BLOCK)
                self.assertEqual([(m["name"], m["typeflag"], m["size"]) for m in raw.members],
                                 [(b"plain", b"0", 1000)])
                self.assertFalse(raw.marker)

    def test_archive_that_cannot_be_created(self):
        self.make_src()
        write_file(os.path.join(self.tmp, "file.tar"), b"")
        os.mkdir(os.path.join(self.tmp, "adir.tar"))
        ro = os.path.join(self.tmp, "ro")
        os.mkdir(ro, 0o555)
        os.chmod(ro, 0o555)
        cases = [("nodir/a.tar", "no such file or directory", False),
                 ("adir.tar", "is a directory", False),
                 ("file.tar/a.tar", "not a directory", False),
                 (ro + "/a.tar", "permission denied", True)]
        for archive, reason, unprivileged in cases:
            with self.subTest(archive=archive):
                assert_fails_with(self, self.cairn("-cf", archive, "src",
                                                   unprivileged=unprivileged),
                                  f"open {archive}: {reason}")
        self.assertEqual(os.listdir(ro), [])

    def test_unreadable_entry_as_unprivileged_user(self):
        # A previous archive in a directory of the user's is left as it was;
        # in place, the archive keeps the members before the failure.
        out = os.path.join(self.tmp, "out")
        os.mkdir(out)
        if IS_ROOT:
            os.chown(out, NOBODY_UID, NOBODY_GID)
        for name, make in [("secret", lambda p: write_file(p, b"hidden", 0o000)),
                           ("locked", lambda p: os.mkdir(p, 0o000))]:
            src = self.make_src("src-" + name)
            make(os.path.join(src, name))
            previous = os.path.join(out, f"{name}.tar")
            write_file(previous, PREVIOUS_ARCHIVE, 0o666)
            in_place = in_place_archive(self.tmp, f"{name}.tar")
            for archive in (previous, in_place):
                with self.subTest(entry=name, in_place=archive == in_place):
                    listing = sorted(os.listdir(os.path.dirname(archive)))
                    proc = self.cairn("-cf", os.path.relpath(archive, self.tmp),
                                      f"src-{name}", unprivileged=True)
                    assert_fails_with(self, proc, f"open src-{name}/{name}: permission denied")
                    if archive == previous:
                        assert_previous_kept(self, previous, listing)
                        continue
                    raw = read_raw(archive)
                    self.assertEqual(raw.names(), [os.fsencode(f"src-{name}")])
                    self.assertFalse(raw.marker)
                    self.assertEqual(len(raw.data), BLOCK)

    def test_socket_in_the_tree_is_left_out(self):
        # A socket holds no data and tar has no kind for it: left out, as GNU
        # tar and bsdtar leave it, and the run goes on.
        src = self.make_src("src-sock")
        write_file(os.path.join(src, "after"), b"kept")
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(s.close)
        s.bind(os.path.join(src, "S.gpg-agent"))
        archive = os.path.join(self.tmp, "sock.tar")
        assert_succeeds(self, self.cairn("-cf", archive, "src-sock"))
        raw = read_raw(archive)
        self.assertTrue(raw.marker)
        self.assertEqual(sorted(raw.names()), [b"src-sock", b"src-sock/after"])
        # Given as the directory, it fails as any other non-directory, and
        # no archive is made.
        proc = self.cairn("-cf", os.path.join(self.tmp, "s.tar"), "src-sock/S.gpg-agent")
        self.assertEqual(proc.returncode, 1)
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "s.tar")))

    def test_write_past_the_file_size_limit(self):
        big = self.make_src("big")
        write_file(os.path.join(big, "f"), pattern_bytes(200000))
        self.make_src("empty")
        # 1024 and 1100 leave out only part of the end-of-archive marker: the
        # failure to finish the archive must still be reported.
        for source, limit in [("big", 100000), ("empty", 1000), ("empty", 1024),
                              ("empty", 1100)]:
            for label, archive, kw, listing in self.outputs():
                with self.subTest(source=source, limit=limit, output=label):
                    def cap(limit=limit):
                        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
                    proc = self.cairn("-cf", archive, source, preexec_fn=cap, **kw)
                    assert_fails_with(self, proc, f"write {archive}: file too large")
                    raw = self.left(label, archive, listing)
                    if raw is not None:
                        self.assertEqual(len(raw.data), limit)
                        self.assertFalse(raw.marker)

    def test_archive_inside_the_source_tree_is_left_out(self):
        # Met in the walk, the archive being written has no member and the
        # run goes on: inside the tree, in ".", and as a hard link to it
        # when written in place. So is the previous archive the new one
        # replaces, wherever the walk meets it, a hard link to it included:
        # the link keeps what it held, outside the new archive.
        src = self.make_src()
        write_file(os.path.join(src, "f"), b"data")
        write_file(os.path.join(self.tmp, "outside.tar"), b"old")
        os.link(os.path.join(self.tmp, "outside.tar"), os.path.join(src, "alias"))
        in_place = in_place_archive(self.tmp, "in-place.tar")
        os.link(in_place, os.path.join(src, "in-place-alias"))
        cases = [("src/self.tar", "src", self.tmp,
                  [b"src", b"src/alias", b"src/f", b"src/in-place-alias"], False),
                 ("self.tar", ".", src, [b".", b"./alias", b"./f", b"./in-place-alias"], False),
                 ("outside.tar", "src", self.tmp, [b"src", b"src/f", b"src/in-place-alias"], False),
                 (in_place, "src", self.tmp, [b"src", b"src/alias", b"src/f"], True)]
        for archive, source, cwd, want, unprivileged in cases:
            with self.subTest(archive=archive, source=source):
                assert_succeeds(self, run_cairn(["-cf", archive, source], cwd=cwd,
                                                unprivileged=unprivileged))
                raw = read_raw(os.path.join(cwd, archive))
                self.assertTrue(raw.marker and not raw.cut)
                self.assertEqual(sorted(raw.names()), want)
                if archive == "outside.tar":
                    with open(os.path.join(src, "alias"), "rb") as f:
                        self.assertEqual(f.read(), b"old")
                    self.assertEqual(os.lstat(os.path.join(src, "alias")).st_nlink, 1)
                elif archive != in_place:
                    os.unlink(os.path.join(cwd, archive))

if __name__ == "__main__":
    unittest.main()
