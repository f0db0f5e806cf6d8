"""End-to-end tests of extraction over a tree that is already there: links
on the way that lead out of the working directory, links, FIFOs, sockets
and devices at a member's name, files with other names, the archive among
its own members, the modes of new files and directories, link members, and
a working directory too deep for a 4096-byte buffer. Run as root and, where
the user matters, also as an unprivileged user."""

import io
import os
import socket
import stat
import subprocess
import tarfile
import time
import types
import unittest

from e2e_util import (CAIRN, IS_ROOT, NOBODY_GID, NOBODY_UID, TempDirCase,
                      assert_fails_with, assert_succeeds, env_utc, run_cairn, run_tool,
                      write_file)

LEADS_OUT = "a symbolic link on its way leads out of the extraction directory"


def entry(name, data=b"", kind=tarfile.REGTYPE, mode=0o644, link=""):
    return {"name": name, "data": data, "kind": kind, "mode": mode, "link": link}


def archive_bytes(entries):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
        for e in entries:
            info = tarfile.TarInfo(e["name"])
            info.type = e["kind"]
            info.mode = e["mode"]
            info.linkname = e["link"]
            info.mtime = 1400000000
            info.size = len(e["data"])
            t.addfile(info, io.BytesIO(e["data"]) if e["data"] else None)
    return buf.getvalue()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def mode_of(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


def users():
    """False: the running user; True: an unprivileged one, when running as
    root."""
    return [False, True] if IS_ROOT else [False]


class SafeCase(TempDirCase):
    def setUp(self):
        super().setUp()
        os.umask(0o022)
        self.count = 0

    def dirs(self, unprivileged):
        """A fresh extraction root and a directory outside it, both the
        extracting user's."""
        self.count += 1
        base = os.path.join(self.tmp, "run%d" % self.count)
        root, outside = os.path.join(base, "root"), os.path.join(base, "outside")
        os.makedirs(root)
        os.makedirs(outside)
        if unprivileged:
            for p in (root, outside):
                os.chown(p, NOBODY_UID, NOBODY_GID)
        return root, outside

    def own(self, path, unprivileged):
        if unprivileged:
            os.chown(path, NOBODY_UID, NOBODY_GID, follow_symlinks=False)

    def archive(self, entries):
        self.count += 1
        path = os.path.join(self.tmp, "a%d.tar" % self.count)
        write_file(path, archive_bytes(entries))
        return path

    def extract(self, archive, root, unprivileged=False, umask=0o022):
        return run_cairn(["-xf", archive], cwd=root, unprivileged=unprivileged,
                         preexec_fn=lambda: os.umask(umask))


class LinksOnTheWay(SafeCase):
    def test_link_at_a_file_name_is_replaced_not_followed(self):
        for unpriv in users():
            with self.subTest(unprivileged=unpriv):
                root, outside = self.dirs(unpriv)
                victim = os.path.join(outside, "victim")
                write_file(victim, b"secret")
                write_file(os.path.join(root, "inner"), b"keep")
                os.symlink(victim, os.path.join(root, "abs"))
                os.symlink("../outside/victim", os.path.join(root, "rel"))
                os.symlink("inner", os.path.join(root, "in"))
                for n in ("abs", "rel", "in"):
                    self.own(os.path.join(root, n), unpriv)
                a = self.archive([entry(n, b"new " + n.encode()) for n in ("abs", "rel", "in")])
                assert_succeeds(self, self.extract(a, root, unpriv))
                self.assertEqual(read(victim), b"secret")
                self.assertEqual(read(os.path.join(root, "inner")), b"keep")
                for n in ("abs", "rel", "in"):
                    p = os.path.join(root, n)
                    self.assertTrue(stat.S_ISREG(os.lstat(p).st_mode), n)
                    self.assertEqual(read(p), b"new " + n.encode())

    def test_link_on_the_way_that_leads_out_refuses_the_member(self):
        cases = [
            ("directory member, then a file", "abs",
             [entry("d", kind=tarfile.DIRTYPE, mode=0o755), entry("d/x", b"x")], "d/"),
            ("file alone", "abs", [entry("d/x", b"x")], "d/x"),
            ("relative link, missing directories", "rel", [entry("d/sub/x", b"x")], "d/sub/x"),
            ("hard link", "abs", [entry("f", b"f"), entry("d/h", kind=tarfile.LNKTYPE,
                                                          link="f")], "d/h"),
            ("symbolic link", "rel", [entry("d/s", kind=tarfile.SYMTYPE, link="f")], "d/s"),
        ]
        for unpriv in users():
            for label, how, entries, refused in cases:
                with self.subTest(label, unprivileged=unpriv):
                    root, outside = self.dirs(unpriv)
                    os.symlink(outside if how == "abs" else "../outside", os.path.join(root, "d"))
                    proc = self.extract(self.archive(entries), root, unpriv)
                    # Names show as recorded: tarfile ends a directory's in '/'.
                    assert_fails_with(self, proc,
                                      f"refusing archive member {refused}: {LEADS_OUT}")
                    self.assertEqual(os.listdir(outside), [])

    def test_link_that_stays_beneath_the_root_is_followed(self):
        for unpriv in users():
            with self.subTest(unprivileged=unpriv):
                root, _ = self.dirs(unpriv)
                real = os.path.join(root, "real")
                os.mkdir(real, 0o700)
                os.symlink("real", os.path.join(root, "d"))
                os.symlink("../real", os.path.join(real, "up"))
                for p in (real, os.path.join(root, "d"), os.path.join(real, "up")):
                    self.own(p, unpriv)
                a = self.archive([entry("d", kind=tarfile.DIRTYPE, mode=0o755),
                                  entry("d/x", b"x"), entry("d/up/y", b"y")])
                assert_succeeds(self, self.extract(a, root, unpriv))
                self.assertEqual(read(os.path.join(real, "x")), b"x")
                self.assertEqual(read(os.path.join(real, "y")), b"y")
                self.assertTrue(os.path.islink(os.path.join(root, "d")))
                self.assertEqual(mode_of(real), 0o700)  # it was there: keeps its mode

    def test_at_root_slash_links_are_followed_as_before(self):
        root, outside = self.dirs(False)
        os.symlink(outside, os.path.join(root, "d"))
        name = os.path.join(root, "d", "x").lstrip("/")
        a = self.archive([entry(name, b"x")])
        proc = subprocess.run([CAIRN, "-xf", a], cwd="/", env=dict(env_utc(), PWD="/"),
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        assert_succeeds(self, proc)
        self.assertEqual(read(os.path.join(outside, "x")), b"x")
        # The same archive beneath another directory stops at the link.
        other = os.path.join(self.tmp, "other")
        there = os.path.join(other, root.lstrip("/"))
        os.makedirs(there)
        os.symlink(outside, os.path.join(there, "d"))
        assert_fails_with(self, self.extract(a, other),
                          f"refusing archive member {name}: {LEADS_OUT}")
        self.assertEqual(os.listdir(outside), ["x"])

    def test_directory_swapped_for_a_link_mid_run(self):
        # The input is a pipe, so cairn waits for the next header where we
        # want it: after making d, before the file beneath it.
        root, outside = self.dirs(False)
        data = archive_bytes([entry("d", kind=tarfile.DIRTYPE, mode=0o755),
                              entry("d/f", b"payload")])
        first = data[:512]  # the header of d, which has no content
        proc = subprocess.Popen([CAIRN, "-xf", "-"], cwd=root, env=env_utc(),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        try:
            proc.stdin.write(first)
            proc.stdin.flush()
            d = os.path.join(root, "d")
            deadline = time.monotonic() + 30  # a safety net only
            while not os.path.isdir(d) and time.monotonic() < deadline:
                time.sleep(0.01)
            self.assertTrue(os.path.isdir(d))
            os.rename(d, os.path.join(root, "d-away"))
            os.symlink(outside, d)
            out, err = proc.communicate(data[512:], timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        done = types.SimpleNamespace(stdout=out, stderr=err, returncode=proc.returncode)
        assert_fails_with(self, done, f"refusing archive member d/f: {LEADS_OUT}")
        self.assertEqual(os.listdir(outside), [])


class WhatIsAtTheName(SafeCase):
    def test_fifo_socket_and_device_are_replaced(self):
        for unpriv in users():
            with self.subTest(unprivileged=unpriv):
                root, _ = self.dirs(unpriv)
                names = ["fifo", "sock"]
                os.mkfifo(os.path.join(root, "fifo"))
                s = socket.socket(socket.AF_UNIX)
                s.bind(os.path.join(root, "sock"))
                s.close()
                if IS_ROOT:
                    # /dev/full's numbers: a write into it would fail the run.
                    os.mknod(os.path.join(root, "dev"), stat.S_IFCHR | 0o666, os.makedev(1, 7))
                    names.append("dev")
                for n in names:
                    self.own(os.path.join(root, n), unpriv)
                a = self.archive([entry(n, b"data " + n.encode()) for n in names])
                # A FIFO opened for writing would block: the timeout is a
                # safety net, not the test.
                proc = run_cairn(["-xf", a], cwd=root, unprivileged=unpriv, timeout=60)
                assert_succeeds(self, proc)
                for n in names:
                    p = os.path.join(root, n)
                    self.assertTrue(stat.S_ISREG(os.lstat(p).st_mode), n)
                    self.assertEqual(read(p), b"data " + n.encode())

    def test_existing_regular_files(self):
        for unpriv in users():
            with self.subTest(unprivileged=unpriv):
                root, _ = self.dirs(unpriv)
                p = lambda n: os.path.join(root, n)  # noqa: E731
                write_file(p("one"), b"old content, longer", mode=0o600)
                write_file(p("two"), b"shared")
                os.link(p("two"), p("two-other"))
                write_file(p("ro"), b"read-only", mode=0o444)
                os.mkdir(p("dir"))
                for n in ("one", "two", "ro"):
                    self.own(p(n), unpriv)
                # The old files stay open: a replaced one ends with no name,
                # however the new file's inode number falls.
                old = {n: os.open(p(n), os.O_RDONLY) for n in ("one", "two", "ro")}
                a = self.archive([entry("one", b"new"), entry("two", b"mine", mode=0o640),
                                  entry("ro", b"fresh", mode=0o664)])
                try:
                    assert_succeeds(self, self.extract(a, root, unpriv))
                    links = {n: os.fstat(fd).st_nlink for n, fd in old.items()}
                finally:
                    for fd in old.values():
                        os.close(fd)
                # One name, writable: new content in a new file that took its
                # name once complete, with its owner and mode.
                self.assertEqual(read(p("one")), b"new")
                self.assertEqual(links["one"], 0)
                self.assertEqual(mode_of(p("one")), 0o600)
                self.assertEqual(os.lstat(p("one")).st_uid, NOBODY_UID if unpriv else os.getuid())
                # Two names: replaced, so the other name keeps its content.
                self.assertEqual(read(p("two")), b"mine")
                self.assertEqual(read(p("two-other")), b"shared")
                self.assertEqual(links["two"], 1)
                self.assertEqual(os.lstat(p("two")).st_nlink, 1)
                self.assertEqual(mode_of(p("two")), 0o640)
                # Not writable by the user: replaced afresh (root may write it,
                # and its mode is kept).
                self.assertEqual(read(p("ro")), b"fresh")
                if IS_ROOT and not unpriv:
                    self.assertEqual(links["ro"], 0)
                    self.assertEqual(mode_of(p("ro")), 0o444)
                else:
                    self.assertEqual(links["ro"], 0)
                    self.assertEqual(mode_of(p("ro")), 0o644)
                # A directory at a file's name still fails.
                assert_fails_with(self, self.extract(self.archive([entry("dir", b"x")]), root,
                                                     unpriv),
                                  f"open {root}/dir: is a directory")

    def test_archive_among_its_own_members(self):
        root, _ = self.dirs(False)
        a = os.path.join(root, "self.tar")
        data = archive_bytes([entry("first", b"1"), entry("self.tar", b"x"),
                              entry("alias.tar", b"x"), entry("last", b"2")])
        write_file(a, data)
        message = "refusing archive member self.tar: it is the archive being read"
        assert_fails_with(self, self.extract("self.tar", root), message)
        with open(a, "rb") as f:
            proc = subprocess.run([CAIRN, "-xf", "-"], cwd=root, env=env_utc(), stdin=f,
                                  capture_output=True, timeout=60)
        assert_fails_with(self, proc, message)
        self.assertEqual(read(a), data)
        self.assertEqual(read(os.path.join(root, "first")), b"1")
        self.assertFalse(os.path.exists(os.path.join(root, "last")))
        # Another name of the same file is the same archive.
        os.rename(a, os.path.join(root, "other.tar"))
        os.link(os.path.join(root, "other.tar"), os.path.join(root, "alias.tar"))
        assert_fails_with(self, self.extract("other.tar", root),
                          "refusing archive member alias.tar: it is the archive being read")
        self.assertEqual(read(os.path.join(root, "alias.tar")), data)


class Modes(SafeCase):
    def test_new_files_are_never_more_open_than_recorded(self):
        recorded = [0o600, 0o640, 0o755, 0o444]
        for umask in (0o022, 0o077):
            for unpriv in users():
                with self.subTest(umask=oct(umask), unprivileged=unpriv):
                    root, _ = self.dirs(unpriv)
                    a = self.archive([entry("f%o" % m, b"x", mode=m) for m in recorded] +
                                     [entry("d", kind=tarfile.DIRTYPE, mode=0o750)])
                    assert_succeeds(self, self.extract(a, root, unpriv, umask))
                    for m in recorded:
                        self.assertEqual(mode_of(os.path.join(root, "f%o" % m)),
                                         m & 0o666 & ~umask, oct(m))
                    self.assertEqual(mode_of(os.path.join(root, "d")), 0o750 & ~umask)

    def test_archive_without_directory_members(self):
        src = os.path.join(self.tmp, "src")
        os.makedirs(os.path.join(src, "a", "b"))
        write_file(os.path.join(src, "a", "b", "f"), b"deep")
        write_file(os.path.join(src, "a", "g"), b"g")
        archive = os.path.join(self.tmp, "files.tar")
        run_tool(["tar", "--no-recursion", "-cf", archive, "a/b/f", "a/g"], cwd=src)
        for umask, made in ((0o022, 0o755), (0o077, 0o700)):
            with self.subTest(umask=oct(umask)):
                root, _ = self.dirs(False)
                assert_succeeds(self, self.extract(archive, root, umask=umask))
                self.assertEqual(read(os.path.join(root, "a", "b", "f")), b"deep")
                self.assertEqual(read(os.path.join(root, "a", "g")), b"g")
                self.assertEqual(mode_of(os.path.join(root, "a")), made)
                self.assertEqual(mode_of(os.path.join(root, "a", "b")), made)

    def test_directory_modes_this_run_made_and_those_it_found(self):
        for unpriv in users():
            with self.subTest(unprivileged=unpriv):
                root, _ = self.dirs(unpriv)
                os.mkdir(os.path.join(root, "pre"), 0o700)
                self.own(os.path.join(root, "pre"), unpriv)
                a = self.archive([
                    # Read-only directories with content, nested.
                    entry("ro", kind=tarfile.DIRTYPE, mode=0o555),
                    entry("ro/sub", kind=tarfile.DIRTYPE, mode=0o555),
                    entry("ro/sub/f", b"f"),
                    entry("ro/g", b"g"),
                    # Made as a parent first, named afterwards.
                    entry("p/q/f", b"f"),
                    entry("p", kind=tarfile.DIRTYPE, mode=0o750),
                    entry("p/q", kind=tarfile.DIRTYPE, mode=0o500),
                    # Named twice: the last word counts.
                    entry("twice", kind=tarfile.DIRTYPE, mode=0o555),
                    entry("twice/f", b"f"),
                    entry("twice", kind=tarfile.DIRTYPE, mode=0o711),
                    # There before the run: keeps its mode.
                    entry("pre", kind=tarfile.DIRTYPE, mode=0o755),
                    entry("pre/f", b"f"),
                ])
                assert_succeeds(self, self.extract(a, root, unpriv))
                want = {"ro": 0o555, "ro/sub": 0o555, "p": 0o750, "p/q": 0o500,
                        "twice": 0o711, "pre": 0o700}
                got = {n: mode_of(os.path.join(root, n)) for n in want}
                self.assertEqual({n: oct(m) for n, m in got.items()},
                                 {n: oct(m) for n, m in want.items()})
                for f in ("ro/sub/f", "ro/g", "p/q/f", "twice/f", "pre/f"):
                    self.assertEqual(read(os.path.join(root, f)), f[-1].encode(), f)


class LinkMembers(SafeCase):
    def test_a_tree_with_links_extracted_twice_in_place(self):
        base = os.path.join(self.tmp, "place")
        src = os.path.join(base, "src")
        os.makedirs(os.path.join(src, "sub"))
        outside = os.path.join(self.tmp, "outside-file")
        write_file(outside, b"outside data")
        write_file(os.path.join(src, "file"), b"data")
        os.symlink("file", os.path.join(src, "rel"))
        os.symlink(os.path.join(src, "file"), os.path.join(src, "sub", "abs"))
        os.symlink(outside, os.path.join(src, "out"))
        os.symlink("sub", os.path.join(src, "dirlink"))
        links = {n: os.readlink(os.path.join(src, n)) for n in ("rel", "sub/abs", "out",
                                                                 "dirlink")}
        rel_archive = os.path.join(self.tmp, "rel.tar")
        abs_archive = os.path.join(self.tmp, "abs.tar")
        assert_succeeds(self, run_cairn(["-cf", rel_archive, "src"], cwd=base))
        assert_succeeds(self, run_cairn(["-cf", abs_archive, src]))
        runs = [(rel_archive, base, base), (abs_archive, "/", "/")]
        for archive, cwd, pwd in runs:
            for n in (1, 2):
                with self.subTest(archive=os.path.basename(archive), time=n):
                    proc = subprocess.run([CAIRN, "-xf", archive], cwd=cwd,
                                          env=dict(env_utc(), PWD=pwd),
                                          stdin=subprocess.DEVNULL, capture_output=True,
                                          timeout=60)
                    assert_succeeds(self, proc)
                    self.assertEqual(read(os.path.join(src, "file")), b"data")
                    self.assertEqual(read(outside), b"outside data")
                    self.assertEqual({n: os.readlink(os.path.join(src, n)) for n in links},
                                     links)

    def test_gnu_tar_hard_link_is_a_hard_link(self):
        src = os.path.join(self.tmp, "src")
        os.makedirs(os.path.join(src, "sub"))
        write_file(os.path.join(src, "a"), b"shared content" * 5000, mode=0o640)
        os.link(os.path.join(src, "a"), os.path.join(src, "sub", "b"))
        archive = os.path.join(self.tmp, "h.tar")
        run_tool(["tar", "--sort=name", "-cf", archive, "src"], cwd=self.tmp)
        with tarfile.open(archive) as t:
            kinds = {m.name: m.type for m in t}
        self.assertEqual(kinds["src/sub/b"], tarfile.LNKTYPE)
        for unpriv in users():
            with self.subTest(unprivileged=unpriv):
                root, _ = self.dirs(unpriv)
                assert_succeeds(self, self.extract(archive, root, unpriv))
                a, b = os.path.join(root, "src", "a"), os.path.join(root, "src", "sub", "b")
                self.assertEqual(read(b), b"shared content" * 5000)
                # Its source is a file this run made: the same file, no copy.
                self.assertEqual(os.lstat(b).st_ino, os.lstat(a).st_ino)
                self.assertEqual(os.lstat(b).st_nlink, 2)
                self.assertEqual(mode_of(b), 0o640)
                # Again over it: the file is replaced, the link left alone.
                write_file(b, b"changed")
                assert_succeeds(self, self.extract(archive, root, unpriv))
                self.assertEqual(read(a), b"shared content" * 5000)
                self.assertEqual(read(b), b"changed")

    def test_link_members_where_the_name_is_free_or_taken(self):
        for unpriv in users():
            with self.subTest(unprivileged=unpriv):
                root, outside = self.dirs(unpriv)
                p = lambda n: os.path.join(root, n)  # noqa: E731
                write_file(os.path.join(outside, "secret"), b"secret")
                write_file(p("taken"), b"old")
                os.symlink(os.path.join(outside, "secret"), p("taken-link"))
                os.mkfifo(p("fifo"))
                for n in ("taken", "taken-link", "fifo"):
                    self.own(p(n), unpriv)
                hard = tarfile.LNKTYPE
                a = self.archive([
                    entry("private", b"private", mode=0o600),
                    entry("copy", kind=hard, link="private", mode=0o644),
                    entry("out", kind=hard, link="../outside/secret"),
                    entry("via", kind=hard, link="taken-link"),
                    entry("of-fifo", kind=hard, link="fifo"),
                    entry("sym", kind=tarfile.SYMTYPE, link="private"),
                    entry("taken", kind=hard, link="private"),
                    entry("taken-link", kind=tarfile.SYMTYPE, link="private"),
                    entry("new/dir/link", kind=hard, link="private"),
                ])
                assert_succeeds(self, self.extract(a, root, unpriv))
                # A copy, no more open than the file it copies.
                self.assertEqual(read(p("copy")), b"private")
                self.assertEqual(mode_of(p("copy")), 0o600)
                self.assertEqual(read(p("new/dir/link")), b"private")
                # Nothing beneath the root to copy: an empty file.
                for n in ("out", "via", "of-fifo", "sym"):
                    self.assertTrue(stat.S_ISREG(os.lstat(p(n)).st_mode), n)
                    self.assertEqual(read(p(n)), b"", n)
                # Taken names are left as they are.
                self.assertEqual(read(p("taken")), b"old")
                self.assertTrue(os.path.islink(p("taken-link")))
                self.assertEqual(read(os.path.join(outside, "secret")), b"secret")
                self.assertTrue(stat.S_ISFIFO(os.lstat(p("fifo")).st_mode))


class WorkingDirectory(SafeCase):
    def test_deep_working_directory_without_pwd(self):
        # 20 components of 250 bytes: beyond 4096 bytes, so only a relative
        # walk reaches it and getcwd needs a larger buffer.
        steps = ["d" * 250] * 20
        fd = os.open(self.tmp, os.O_RDONLY)
        try:
            for s in steps:
                os.mkdir(s, dir_fd=fd)
                nfd = os.open(s, os.O_RDONLY, dir_fd=fd)
                os.close(fd)
                fd = nfd
        finally:
            os.close(fd)
        a = self.archive([entry("sub/f", b"deep")])
        env = env_utc()
        env.pop("PWD", None)

        def enter():
            os.chdir(self.tmp)
            for s in steps:
                os.chdir(s)

        proc = subprocess.run([CAIRN, "-xf", a], env=env, preexec_fn=enter,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        assert_succeeds(self, proc)
        fd = os.open(self.tmp, os.O_RDONLY)
        try:
            for s in steps + ["sub"]:
                nfd = os.open(s, os.O_RDONLY, dir_fd=fd)
                os.close(fd)
                fd = nfd
            with open(os.open("f", os.O_RDONLY, dir_fd=fd), "rb") as f:
                self.assertEqual(f.read(), b"deep")
        finally:
            os.close(fd)


if __name__ == "__main__":
    unittest.main()
