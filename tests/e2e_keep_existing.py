"""A failed extraction leaves what was there: files already at members'
names keep their old content unless their member came out whole before the
failure, nothing half-written stands under a member's name, no temporary is
left behind, and one CPU (taskset -c 0) and all of them agree. Hard-link
members are real links to files the run made, and copies of anything else
keep holes and are their owner's alone."""

import os
import resource
import signal
import subprocess
import tarfile
import unittest

from e2e_util import (IS_ROOT, NOBODY_GID, NOBODY_UID, TempDirCase, assert_fails_with,
                      assert_succeeds, diagnostic_message, pattern_bytes, remove_tree, run_cairn,
                      write_file)
from e2e_parallel import (ALONE, WARM_UP, all_cpus, dirm, file_size_limit, hardlink, reg,
                          tar_bytes)

OLD = b"old content\n"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def leftovers(root):
    """Temporaries anywhere beneath root."""
    return [os.path.join(d, n) for d, _, files in os.walk(root) for n in files
            if n.startswith(".cairn-")]


class FailedExtraction(TempDirCase):
    def run_both(self, data, prepare, check, piped=False, preexec_fn=None, mount=None):
        """Extracts `data` over the tree prepare(dest) makes, alone and on
        every CPU; check(dest, proc) judges each run. Returns both procs."""
        procs = []
        for cpus in (ALONE, all_cpus()):
            dest = mount or os.path.join(self.tmp, "dest")
            os.makedirs(dest, exist_ok=True)
            prepare(dest)
            archive = os.path.join(self.tmp, "in.tar")
            write_file(archive, data)
            if piped:
                proc = run_cairn(["-xf", "-"], cwd=dest, cpus=cpus, stdin=data,
                                 preexec_fn=preexec_fn)
            else:
                proc = run_cairn(["-xf", archive], cwd=dest, cpus=cpus, preexec_fn=preexec_fn)
            with self.subTest(cpus=cpus):
                check(dest, proc)
                self.assertEqual(leftovers(dest), [])
            procs.append(proc)
            for name in os.listdir(dest):
                path = os.path.join(dest, name)
                if os.path.isdir(path) and not os.path.islink(path):
                    remove_tree(path)
                else:
                    os.unlink(path)
        self.assertEqual(procs[0].stderr[20:], procs[1].stderr[20:])
        return procs

    def test_a_failing_member_leaves_every_later_existing_file_old(self):
        """Member k fails in a worker (a directory stands at its name); the
        3,000 existing files after it keep their old content, as on one CPU."""
        later = [reg(f"e/f{i:04d}", b"NEW %d\n" % i) for i in range(3000)]
        data = tar_bytes(WARM_UP + [reg("d/x", b"fails")] + later)

        def prepare(dest):
            os.makedirs(os.path.join(dest, "d", "x"))
            os.makedirs(os.path.join(dest, "e"))
            for i in range(3000):
                write_file(os.path.join(dest, "e", f"f{i:04d}"), OLD)

        def check(dest, proc):
            assert_fails_with(self, proc, f"open {dest}/d/x: is a directory")
            names = os.listdir(os.path.join(dest, "e"))
            self.assertEqual(len(names), 3000)
            self.assertEqual({read(os.path.join(dest, "e", n)) for n in names}, {OLD})
        self.run_both(data, prepare, check)

    def cut_inside(self, data, name):
        """The archive's bytes up to the middle of member `name`'s content."""
        with tarfile.open(fileobj=__import__("io").BytesIO(data)) as t:
            m = t.getmember(name)
        return data[:m.offset_data + m.size // 2]

    def test_a_cut_archive_leaves_the_file_it_cut_old_and_no_new_half(self):
        big = pattern_bytes(1 << 20, 5)
        data = tar_bytes(WARM_UP + [reg("new", big), reg("old", big)])
        for name in ("new", "old"):
            cut = self.cut_inside(data, name)

            def prepare(dest):
                write_file(os.path.join(dest, "old"), OLD)

            def check(dest, proc, name=name):
                self.assertEqual(diagnostic_message(self, proc), b"unexpected EOF")
                self.assertEqual(read(os.path.join(dest, "old")), OLD)
                self.assertEqual(os.path.exists(os.path.join(dest, "new")), name == "old")
            with self.subTest(cut=name):
                self.run_both(cut, prepare, check, piped=True)

    def test_a_write_past_the_file_size_limit_leaves_the_old_file(self):
        data = tar_bytes(WARM_UP + [reg("old", pattern_bytes(200000, 3)), reg("after", b"a")])

        def prepare(dest):
            write_file(os.path.join(dest, "old"), OLD, mode=0o640)

        def check(dest, proc):
            assert_fails_with(self, proc, f"write {dest}/old: file too large")
            self.assertEqual(read(os.path.join(dest, "old")), OLD)
            self.assertEqual(os.stat(os.path.join(dest, "old")).st_mode & 0o777, 0o640)
        self.run_both(data, prepare, check, preexec_fn=file_size_limit(100000))

    def test_a_full_disk_leaves_the_old_file(self):
        if not IS_ROOT:
            self.skipTest("mounting a small tmpfs needs root")
        mount = os.path.join(self.tmp, "small")
        os.mkdir(mount)
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mount],
                          capture_output=True).returncode != 0:
            self.skipTest("cannot mount a tmpfs here")
        self.addCleanup(subprocess.run, ["umount", mount], capture_output=True)
        data = tar_bytes(WARM_UP + [reg("old", pattern_bytes(2 << 20, 4))])

        def prepare(dest):
            write_file(os.path.join(dest, "old"), OLD)

        def check(dest, proc):
            assert_fails_with(self, proc, f"write {dest}/old: no space left on device")
            self.assertEqual(read(os.path.join(dest, "old")), OLD)
        self.run_both(data, prepare, check, mount=mount)


class OneNameManyTimes(TempDirCase):
    def test_the_last_member_of_a_name_wins_over_an_existing_file(self):
        # 10,000 members of one name over a file already there: replaced in
        # archive order, by a bounded number of temporaries, none left.
        members = WARM_UP + [reg("f", b"member %d\n" % i) for i in range(10000)]
        data = tar_bytes(members)
        for cpus in (ALONE, all_cpus()):
            dest = os.path.join(self.tmp, "one" if cpus == ALONE else "all")
            os.mkdir(dest)
            write_file(os.path.join(dest, "f"), OLD)
            write_file(os.path.join(self.tmp, "in.tar"), data)
            assert_succeeds(self, run_cairn(["-xf", os.path.join(self.tmp, "in.tar")], cwd=dest,
                                            cpus=cpus))
            self.assertEqual(read(os.path.join(dest, "f")), b"member 9999\n")
            self.assertEqual(leftovers(dest), [])
            self.assertEqual(sorted(os.listdir(dest)), ["f", "warm"])


class NoRoomForATemporary(TempDirCase):
    def test_a_writable_file_in_a_directory_that_is_not_is_rewritten_in_place(self):
        if not IS_ROOT:
            self.skipTest("needs root to drop to a spare uid")
        dest = os.path.join(self.tmp, "dest")
        os.mkdir(dest, 0o755)  # root's: the spare uid cannot add a name
        write_file(os.path.join(dest, "f"), OLD, mode=0o644)
        os.chown(os.path.join(dest, "f"), NOBODY_UID, NOBODY_GID)
        inode = os.stat(os.path.join(dest, "f")).st_ino
        write_file(os.path.join(self.tmp, "f.tar"), tar_bytes([reg("f", b"new")]))
        proc = run_cairn(["-xf", os.path.join(self.tmp, "f.tar")], cwd=dest, unprivileged=True)
        assert_succeeds(self, proc)
        self.assertEqual(read(os.path.join(dest, "f")), b"new")
        self.assertEqual(os.stat(os.path.join(dest, "f")).st_ino, inode)


class HardLinks(TempDirCase):
    def sparse_archive(self, links):
        """GNU tar's archive of a 1 GiB sparse file and `links` more names."""
        src = os.path.join(self.tmp, "src")
        os.mkdir(src)
        with open(os.path.join(src, "big"), "wb") as f:
            f.truncate(1 << 30)
            f.seek(1 << 29)
            f.write(b"data in the middle")
        for i in range(links):
            os.link(os.path.join(src, "big"), os.path.join(src, f"l{i:02d}"))
        archive = os.path.join(self.tmp, "sparse.tar")
        subprocess.run(["tar", "-S", "-cf", archive, "src"], cwd=self.tmp, check=True)
        return archive

    def test_links_to_a_sparse_file_made_here_take_no_space(self):
        archive = self.sparse_archive(64)
        self.assertLess(os.path.getsize(archive), 64 << 10)
        for cpus in (ALONE, all_cpus()):
            dest = os.path.join(self.tmp, "x" + cpus[:1])
            os.mkdir(dest)
            assert_succeeds(self, run_cairn(["-xf", archive], cwd=dest, cpus=cpus))
            big = os.stat(os.path.join(dest, "src", "big"))
            self.assertEqual(big.st_nlink, 65)
            self.assertLess(big.st_blocks * 512, 1 << 20)
            for i in range(64):
                st = os.stat(os.path.join(dest, "src", f"l{i:02d}"))
                self.assertEqual((st.st_ino, st.st_size), (big.st_ino, 1 << 30))
            remove_tree(dest)

    def test_a_link_to_a_file_already_there_is_a_copy_that_keeps_holes(self):
        """The link's source was not made by this run: a copy, sparse, the
        extracting user's with only the owner's bits. A member of 8 KiB
        first, so that the archive has supplied the block of data the copy
        writes."""
        dest = os.path.join(self.tmp, "dest")
        os.mkdir(dest)
        src = os.path.join(dest, "a")
        with open(src, "wb") as f:
            f.truncate(1 << 30)
            f.write(b"head")
        os.chmod(src, 0o640)
        if IS_ROOT:
            os.chown(src, NOBODY_UID, NOBODY_GID)
        data = tar_bytes([reg("pad", pattern_bytes(8192)), hardlink("b", "a")])
        write_file(os.path.join(self.tmp, "l.tar"), data)
        assert_succeeds(self, run_cairn(["-xf", os.path.join(self.tmp, "l.tar")], cwd=dest))
        a, b = os.stat(src), os.stat(os.path.join(dest, "b"))
        self.assertNotEqual(a.st_ino, b.st_ino)
        self.assertEqual((b.st_size, read(os.path.join(dest, "b"))[:4]), (1 << 30, b"head"))
        self.assertLess(b.st_blocks * 512, 1 << 20, "the holes were written out")
        self.assertEqual(b.st_mode & 0o777, 0o640 & 0o644 & 0o700)
        self.assertEqual(b.st_uid, os.geteuid())

    def test_a_copy_in_a_set_group_id_directory_is_not_readable_by_its_group(self):
        """Run as a spare uid: the copy would take the directory's group, so
        it keeps only the owner's bits."""
        if not IS_ROOT:
            self.skipTest("needs root to set up the groups and drop to a spare uid")
        dest = os.path.join(self.tmp, "dest")
        os.mkdir(dest)
        os.chown(dest, NOBODY_UID, 0)
        os.chmod(dest, 0o2775)  # group root, set-group-id
        write_file(os.path.join(dest, "a"), b"for nobody's group only", mode=0o640)
        os.chown(os.path.join(dest, "a"), NOBODY_UID, NOBODY_GID)
        write_file(os.path.join(self.tmp, "l.tar"), tar_bytes([hardlink("b", "a")]))
        proc = run_cairn(["-xf", os.path.join(self.tmp, "l.tar")], cwd=dest, unprivileged=True)
        assert_succeeds(self, proc)
        b = os.stat(os.path.join(dest, "b"))
        self.assertEqual(b.st_gid, 0)
        self.assertEqual(b.st_mode & 0o077, 0)
        self.assertEqual(read(os.path.join(dest, "b")), b"for nobody's group only")


if __name__ == "__main__":
    unittest.main()
