"""End-to-end tests of where `cairn -cf` writes its archive: a failed or
stopped run leaves the previous archive byte for byte and nothing beside it;
a FIFO is written as it is, and a reader that leaves fails the run; a
write-only file is written; a name that is a link replaces the file it names,
with that file's bits and owner. Then runs started in odd environments:
standard descriptors closed, and a PWD whose text cleans to "/" while it
names another directory through a link.

Every test runs the tool alone on one CPU and on all of them, and checks the
outcomes agree."""

import errno
import io
import os
import resource
import shutil
import signal
import stat
import subprocess
import tarfile
import unittest

from e2e_util import (BLOCK, IS_ROOT, NOBODY_GID, NOBODY_UID, PREVIOUS_ARCHIVE, ReadGate,
                      TempDirCase, all_cpus, assert_fails_with, assert_previous_kept,
                      assert_succeeds, binary_for_unprivileged, cairn_command, diagnostic_message,
                      env_utc, in_place_archive, pattern_bytes, read_raw, run_cairn, write_file)

ALONE = "0"
CPUS = (ALONE, all_cpus())
GUARD = 60  # seconds: a failure guard against a hang, never a measure


def file_size_limit(limit):
    """A preexec_fn: writes past `limit` bytes fail with EFBIG, no signal."""
    def cap():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return cap


def communicate_within_guard(test, proc):
    """proc's standard output and error once it ends; a run that has not
    ended within GUARD seconds is killed and fails the test."""
    try:
        return proc.communicate(timeout=GUARD)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        test.fail("the run never ended")


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def make_tree(root, big=0):
    """A small tree whose names fit the header, so its archives are the same
    bytes from run to run; `big` adds a file of that many bytes."""
    os.makedirs(os.path.join(root, "d", "e"))
    for rel, size in [("a", 1000), ("d/b", 70000), ("d/e/c", 513)]:
        write_file(os.path.join(root, rel), pattern_bytes(size, seed=size))
    if big:
        write_file(os.path.join(root, "big"), pattern_bytes(big, seed=1))


class PreviousArchiveKept(TempDirCase):
    """A run that fails leaves the archive it would replace byte for byte,
    with no temporary beside it."""

    def setUp(self):
        super().setUp()
        make_tree(os.path.join(self.tmp, "src"), big=300000)
        locked = os.path.join(self.tmp, "locked")
        make_tree(locked)
        os.mkdir(os.path.join(locked, "d", "no-entry"), 0o000)
        if IS_ROOT:
            # The unprivileged user makes its temporary here.
            os.chown(self.tmp, NOBODY_UID, NOBODY_GID)
        # A real archive, the one a backup run would replace.
        assert_succeeds(self, run_cairn(["-cf", "previous.tar", "locked/d/e"], cwd=self.tmp))
        self.previous = read_bytes(os.path.join(self.tmp, "previous.tar"))
        os.unlink(os.path.join(self.tmp, "previous.tar"))

    def check_kept(self, archive, source, message, **kw):
        path = os.path.join(self.tmp, archive)
        outcomes = []
        for cpus in CPUS:
            with self.subTest(archive=archive, source=source, cpus=cpus):
                write_file(path, self.previous)
                if IS_ROOT:
                    os.chown(path, NOBODY_UID, NOBODY_GID)
                listing = sorted(os.listdir(os.path.dirname(path)))
                proc = run_cairn(["-cf", archive, source], cwd=self.tmp, cpus=cpus, **kw)
                assert_fails_with(self, proc, message)
                self.assertEqual(read_bytes(path), self.previous, "the previous archive changed")
                self.assertEqual(sorted(os.listdir(os.path.dirname(path))), listing)
                outcomes.append((proc.returncode, proc.stderr[20:]))
        self.assertEqual(outcomes[0], outcomes[1])

    def test_unreadable_subdirectory(self):
        self.check_kept("out.tar", "locked", "open locked/d/no-entry: permission denied",
                        unprivileged=True)

    def test_typo_in_the_source(self):
        self.check_kept("out.tar", "srx", "open srx: no such file or directory")

    def test_write_past_the_file_size_limit(self):
        # The limit lies above the previous archive and below the new one.
        self.assertLess(len(self.previous), 100000)
        self.check_kept("out.tar", "src", "write out.tar: file too large",
                        preexec_fn=file_size_limit(100000))

    def test_failed_write_comes_before_a_later_failure(self):
        # Many small files, so that on several CPUs workers read them and the
        # archive is written behind the walk, and an unreadable directory
        # listed after more bytes than the limit lets through. Alone, the
        # write fails before the walk gets there; with the archive written
        # behind, the walk may get there first, and the write still counts.
        many = os.path.join(self.tmp, "many")
        os.mkdir(many)
        for i in range(96):
            write_file(os.path.join(many, f"f{i:02d}"), pattern_bytes(32768, seed=i))
        # Listing order is the file system's: rename the directory until it
        # is listed after 2 MiB of files (64 of them).
        locked = os.path.join(many, "z0")
        os.mkdir(locked, 0o000)
        for n in range(1, 500):
            names = [e.name for e in os.scandir(many)]
            if names.index(os.path.basename(locked)) >= 64:
                break
            os.rename(locked, os.path.join(many, f"z{n}"))
            locked = os.path.join(many, f"z{n}")
        self.assertGreaterEqual([e.name for e in os.scandir(many)].index(os.path.basename(locked)),
                                64)
        limit = 1536 * 1024
        alone = run_cairn(["-cf", "probe.tar", "many"], cwd=self.tmp, cpus=ALONE,
                          unprivileged=True)
        assert_fails_with(self, alone, f"open many/{os.path.basename(locked)}: permission denied")
        self.check_kept("out.tar", "many", "write out.tar: file too large", unprivileged=True,
                        preexec_fn=file_size_limit(limit))

    @unittest.skipUnless(IS_ROOT, "needs root to mount a small file system")
    def test_full_disk(self):
        disk = os.path.join(self.tmp, "disk")
        os.mkdir(disk)
        mount = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=128k", "tmpfs", disk],
                               capture_output=True)
        if mount.returncode != 0:
            self.skipTest(f"cannot mount a tmpfs: {mount.stderr!r}")
        self.addCleanup(subprocess.run, ["umount", disk], check=True)
        self.check_kept("disk/out.tar", "src", "write disk/out.tar: no space left on device")


@unittest.skipUnless(IS_ROOT, "needs root for fanotify")
class StopSignals(TempDirCase):
    """SIGINT, SIGTERM and SIGHUP sent while the run is held inside its
    copy of a large file, after the archive's output has passed 128 KiB: the
    run ends by that signal, and the previous archive is left byte for byte
    with nothing beside it. The hold is a fanotify permission event on the
    fifth read of the file, answered only once the signal is sent, so where
    the run is when it gets the signal is fixed, not timed. A signal ignored
    when the run started stays ignored: the run completes."""

    PASSED = 128 << 10

    def setUp(self):
        super().setUp()
        # One file only: nothing is read ahead, and the walk reads it
        # straight into the output's 128 KiB buffer, each read filling it, so
        # four reads have put 512 KiB through the output.
        self.src = os.path.join(self.tmp, "src")
        os.mkdir(self.src)
        self.big = os.path.join(self.src, "big")
        write_file(self.big, pattern_bytes(1 << 20, seed=3))
        assert_succeeds(self, run_cairn(["-cf", "ref.tar", "src"], cwd=self.tmp))
        self.ref = read_bytes(os.path.join(self.tmp, "ref.tar"))
        os.unlink(os.path.join(self.tmp, "ref.tar"))
        self.archive = os.path.join(self.tmp, "out.tar")

    def output_size(self, pid):
        """The size of the one regular file in this directory's file system
        that the process holds open besides the source file and the previous
        archive: the archive it is writing."""
        skip = {os.stat(p).st_ino for p in (self.big, self.archive)}
        dev = os.stat(self.tmp).st_dev
        sizes = []
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                st = os.stat(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if stat.S_ISREG(st.st_mode) and st.st_dev == dev and st.st_ino not in skip:
                sizes.append(st.st_size)
        self.assertEqual(len(sizes), 1, "not one archive being written")
        return sizes[0]

    def stopped_run(self, sig, ignored, cpus):
        sizes = []

        def held(pid):
            sizes.append(self.output_size(pid))
            os.kill(pid, sig)

        def dispositions():
            for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                signal.signal(s, signal.SIG_DFL)
            if ignored:
                signal.signal(sig, signal.SIG_IGN)

        gate = ReadGate(self.big, 5, held)
        try:
            proc = subprocess.Popen(cairn_command(["-cf", "out.tar", "src"], cpus=cpus),
                                    cwd=self.tmp, env=env_utc(), stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    preexec_fn=dispositions)
            out, err = communicate_within_guard(self, proc)
        finally:
            gate.close()
        self.assertEqual(len(sizes), 1, "the run was never held")
        self.assertGreaterEqual(sizes[0], self.PASSED)
        return proc.returncode, out, err

    def test_stopped_run_leaves_the_previous_archive(self):
        for sig, ignored in [(signal.SIGTERM, False), (signal.SIGINT, False),
                             (signal.SIGHUP, False), (signal.SIGHUP, True)]:
            outcomes = []
            for cpus in CPUS:
                with self.subTest(signal=sig.name, ignored=ignored, cpus=cpus):
                    write_file(self.archive, PREVIOUS_ARCHIVE)
                    listing = sorted(os.listdir(self.tmp))
                    outcome = self.stopped_run(sig, ignored, cpus)
                    if ignored:
                        self.assertEqual(outcome, (0, b"", b""))
                        self.assertEqual(read_bytes(self.archive), self.ref)
                    else:
                        self.assertEqual(outcome, (-sig, b"", b""))
                        assert_previous_kept(self, self.archive, listing)
                    self.assertEqual(sorted(os.listdir(self.tmp)), listing)
                    outcomes.append(outcome)
            self.assertEqual(outcomes[0], outcomes[1])


class FifoArchive(TempDirCase):
    """An archive name that is a FIFO, or a link to standard output on a
    pipe, is written as it is, write-only: the run waits for its reader, and
    a reader that leaves early fails the run instead of hanging it."""

    def setUp(self):
        super().setUp()
        make_tree(os.path.join(self.tmp, "src"), big=1 << 20)
        assert_succeeds(self, run_cairn(["-cf", "ref.tar", "src"], cwd=self.tmp))
        self.ref = read_bytes(os.path.join(self.tmp, "ref.tar"))
        self.fifo = os.path.join(self.tmp, "out.tar")
        os.mkfifo(self.fifo)
        os.symlink("/dev/stdout", os.path.join(self.tmp, "stdout.tar"))

    def start(self, archive, cpus):
        return subprocess.Popen(cairn_command(["-cf", archive, "src"], cpus=cpus), cwd=self.tmp,
                                env=env_utc(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def finish(self, proc):
        out, err = communicate_within_guard(self, proc)
        return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)

    def test_reader_gets_the_archive(self):
        outcomes = []
        for cpus in CPUS:
            with self.subTest(cpus=cpus):
                proc = self.start("out.tar", cpus)
                # Opened after the run started: whichever opens first waits.
                got = subprocess.run(["cat", self.fifo], capture_output=True, timeout=GUARD)
                done = self.finish(proc)
                assert_succeeds(self, done)
                self.assertEqual(got.stdout, self.ref)
                self.assertTrue(stat.S_ISFIFO(os.lstat(self.fifo).st_mode))
                outcomes.append(done.returncode)
        self.assertEqual(outcomes[0], outcomes[1])

    def test_reader_that_leaves_fails_the_run(self):
        outcomes = []
        for archive in ("out.tar", "stdout.tar"):
            for cpus in CPUS:
                with self.subTest(archive=archive, cpus=cpus):
                    proc = self.start(archive, cpus)
                    if archive == "out.tar":
                        head = subprocess.run(["head", "-c", "1000", self.fifo],
                                              capture_output=True, timeout=GUARD)
                        done = self.finish(proc)
                    else:
                        reader = subprocess.Popen(["head", "-c", "1000"], stdin=proc.stdout,
                                                  stdout=subprocess.PIPE)
                        proc.stdout.close()
                        head_out, _ = reader.communicate(timeout=GUARD)
                        head = subprocess.CompletedProcess(reader.args, reader.returncode,
                                                           head_out)
                        proc.stdout = None
                        done = self.finish(proc)
                        done.stdout = b""
                    self.assertEqual(head.stdout, self.ref[:1000])
                    assert_fails_with(self, done, f"write {archive}: broken pipe")
                    outcomes.append((archive, done.returncode, done.stderr[20:]))
        self.assertEqual(outcomes[0], outcomes[1])
        self.assertEqual(outcomes[2], outcomes[3])


class ArchiveFile(TempDirCase):
    """What the archive's name keeps when a run replaces it."""

    def setUp(self):
        super().setUp()
        make_tree(os.path.join(self.tmp, "src"))
        assert_succeeds(self, run_cairn(["-cf", "ref.tar", "src"], cwd=self.tmp))
        self.ref = read_bytes(os.path.join(self.tmp, "ref.tar"))
        os.unlink(os.path.join(self.tmp, "ref.tar"))

    def test_write_only_archive_is_written(self):
        # Replaced, and where no temporary can be made beside it, in place.
        mine = os.path.join(self.tmp, "mine")
        os.mkdir(mine)
        if IS_ROOT:
            os.chown(mine, NOBODY_UID, NOBODY_GID)
        for archive in (os.path.join(mine, "w.tar"), in_place_archive(self.tmp, "w.tar")):
            for cpus in CPUS:
                with self.subTest(archive=archive, cpus=cpus):
                    write_file(archive, PREVIOUS_ARCHIVE, 0o200)
                    if IS_ROOT:
                        os.chown(archive, NOBODY_UID, NOBODY_GID)
                    listing = sorted(os.listdir(os.path.dirname(archive)))
                    assert_succeeds(self, run_cairn(["-cf", archive, "src"], cwd=self.tmp,
                                                    unprivileged=True, cpus=cpus))
                    st = os.stat(archive)
                    self.assertEqual(stat.S_IMODE(st.st_mode), 0o200)
                    self.assertEqual(st.st_uid, NOBODY_UID if IS_ROOT else os.getuid())
                    os.chmod(archive, 0o600)  # for this user to read it
                    self.assertEqual(read_bytes(archive), self.ref)
                    self.assertEqual(sorted(os.listdir(os.path.dirname(archive))), listing)

    def test_link_replaces_the_file_it_names(self):
        real = os.path.join(self.tmp, "real")
        os.mkdir(real)
        links = {"hop.tar": "real/target.tar", "link.tar": "hop.tar",
                 "dangling.tar": os.path.join(real, "new.tar")}
        for name, target in links.items():
            os.symlink(target, os.path.join(self.tmp, name))
        for cpus in CPUS:
            with self.subTest(cpus=cpus):
                for p in ("target.tar", "new.tar"):
                    if os.path.exists(os.path.join(real, p)):
                        os.unlink(os.path.join(real, p))
                write_file(os.path.join(real, "target.tar"), PREVIOUS_ARCHIVE, 0o640)
                listing = sorted(os.listdir(self.tmp))
                for name in ("link.tar", "dangling.tar"):
                    assert_succeeds(self, run_cairn(["-cf", name, "src"], cwd=self.tmp,
                                                    cpus=cpus))
                self.assertEqual(read_bytes(os.path.join(real, "target.tar")), self.ref)
                self.assertEqual(read_bytes(os.path.join(real, "new.tar")), self.ref)
                self.assertEqual(stat.S_IMODE(os.stat(os.path.join(real, "target.tar")).st_mode),
                                 0o640)
                self.assertEqual({n: os.readlink(os.path.join(self.tmp, n)) for n in links},
                                 links)
                self.assertEqual(sorted(os.listdir(real)), ["new.tar", "target.tar"])
                self.assertEqual(sorted(os.listdir(self.tmp)), listing)

    def test_bits_and_owner_are_kept(self):
        # A new archive gets 0666 less the umask, and the runner as owner.
        owner = (1234, 5678) if IS_ROOT else (os.getuid(), os.getgid())
        old = os.path.join(self.tmp, "old.tar")
        new = os.path.join(self.tmp, "new.tar")
        for cpus in CPUS:
            for mode in (0o640, 0o604, 0o2750 if IS_ROOT else 0o750):
                with self.subTest(cpus=cpus, mode=oct(mode)):
                    write_file(old, PREVIOUS_ARCHIVE)
                    os.chown(old, *owner)
                    os.chmod(old, mode)  # after the owner, which clears set-id bits
                    if os.path.exists(new):
                        os.unlink(new)
                    for name in ("old.tar", "new.tar"):
                        assert_succeeds(self, run_cairn(["-cf", name, "src"], cwd=self.tmp,
                                                        cpus=cpus,
                                                        preexec_fn=lambda: os.umask(0o027)))
                        self.assertEqual(read_bytes(os.path.join(self.tmp, name)), self.ref)
                    st = os.stat(old)
                    self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid),
                                     (mode,) + owner)
                    st = os.stat(new)
                    self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid),
                                     (0o640, os.getuid(), os.getgid()))
                    self.assertEqual(sorted(os.listdir(self.tmp)), ["new.tar", "old.tar", "src"])

    @unittest.skipUnless(IS_ROOT, "needs root to run as a member of another group")
    def test_group_kept_by_a_member_of_it(self):
        # Not root, the runner keeps the old archive's group where it
        # belongs to it, so an archive shared with a group stays shared.
        if shutil.which("setpriv") is None:
            self.skipTest("no setpriv to run as a member of a group")
        shared = os.path.join(self.tmp, "shared")
        os.mkdir(shared)
        os.chown(shared, NOBODY_UID, NOBODY_GID)
        archive = os.path.join(shared, "s.tar")
        for cpus in CPUS:
            with self.subTest(cpus=cpus):
                write_file(archive, PREVIOUS_ARCHIVE)
                os.chown(archive, NOBODY_UID, 5678)
                os.chmod(archive, 0o660)
                cmd = ["taskset", "-c", cpus, "setpriv", f"--reuid={NOBODY_UID}",
                       f"--regid={NOBODY_GID}", "--groups=5678", "--",
                       binary_for_unprivileged(), "-cf", archive, "src"]
                proc = subprocess.run(cmd, cwd=self.tmp, env=env_utc(), stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=GUARD)
                assert_succeeds(self, proc)
                st = os.stat(archive)
                self.assertEqual((stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid),
                                 (0o660, NOBODY_UID, 5678))
                self.assertEqual(read_bytes(archive), self.ref)
                self.assertEqual(os.listdir(shared), ["s.tar"])

    def test_archive_it_replaces_is_left_out(self):
        # Written into the tree it archives, the archive meets the one it
        # replaces at its own name: that one is left out, so nightly runs
        # keep one size, and the archive extracts where it was made.
        proj = os.path.join(self.tmp, "proj")
        make_tree(proj)
        archive = os.path.join(proj, "proj.tar")
        names = {}
        for cpus in CPUS:
            with self.subTest(cpus=cpus):
                sizes = []
                for _ in range(3):
                    assert_succeeds(self, run_cairn(["-cf", "proj.tar", "."], cwd=proj,
                                                    cpus=cpus))
                    sizes.append(os.path.getsize(archive))
                    raw = read_raw(archive)
                    self.assertTrue(raw.marker and not raw.cut)
                    self.assertNotIn(b"./proj.tar", raw.names())
                self.assertEqual(len(set(sizes)), 1, sizes)
                names[cpus] = sorted(raw.names())
                assert_succeeds(self, run_cairn(["-xf", "proj.tar"], cwd=proj, cpus=cpus))
                self.assertEqual(sorted(os.listdir(proj)),
                                 sorted(os.listdir(os.path.join(self.tmp, "src")) +
                                        ["proj.tar"]))
        self.assertEqual(names.get(ALONE), names.get(all_cpus()))

    def test_access_acl_is_the_old_archives(self):
        # The new archive is a new file, which takes the directory's default
        # ACL; the name grants what the old file granted instead, no more
        # and no less.
        if shutil.which("setfacl") is None:
            self.skipTest("no setfacl (Debian's acl package)")
        shared = os.path.join(self.tmp, "shared")
        os.mkdir(shared)
        if subprocess.run(["setfacl", "-d", "-m", "group:5678:r", shared],
                          capture_output=True).returncode != 0:
            self.skipTest("no ACLs on this file system")
        archive = os.path.join(shared, "a.tar")
        acl = "system.posix_acl_access"
        for cpus in CPUS:
            for granted in (None, "user:1234:r"):
                with self.subTest(cpus=cpus, granted=granted):
                    if os.path.exists(archive):
                        os.unlink(archive)
                    write_file(archive, PREVIOUS_ARCHIVE)
                    os.chmod(archive, 0o640)
                    # Made before the default applies to it: start from none.
                    subprocess.run(["setfacl", "-b", archive], check=True)
                    if granted:
                        subprocess.run(["setfacl", "-m", granted, archive], check=True)
                    before = os.getxattr(archive, acl) if granted else None
                    assert_succeeds(self, run_cairn(["-cf", archive, "src"], cwd=self.tmp,
                                                    cpus=cpus))
                    self.assertEqual(read_bytes(archive), self.ref)
                    self.assertEqual(stat.S_IMODE(os.stat(archive).st_mode), 0o640)
                    if granted:
                        self.assertEqual(os.getxattr(archive, acl), before)
                    else:
                        with self.assertRaises(OSError) as caught:
                            os.getxattr(archive, acl)
                        self.assertEqual(caught.exception.errno, errno.ENODATA)
                    self.assertEqual(os.listdir(shared), ["a.tar"])


def closing(fds):
    """A preexec_fn that closes `fds` in the child before the tool starts."""
    def close():
        for fd in fds:
            os.close(fd)
    return close


class OddEnvironments(TempDirCase):
    def test_closed_standard_descriptors_take_no_diagnostic(self):
        # With 1 and 2 closed, the first files opened would take them, and
        # the diagnostic would land in the archive being written in place or
        # in the file being extracted.
        data = pattern_bytes(100000, seed=5)
        src = os.path.join(self.tmp, "src")
        os.makedirs(os.path.join(src, "sub"))
        os.mkdir(os.path.join(src, "sub", "no-entry"), 0o000)
        archive = os.path.join(self.tmp, "in.tar")
        with tarfile.open(archive, "w", format=tarfile.USTAR_FORMAT) as t:
            for name in ("f", "g"):
                info = tarfile.TarInfo(name)
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
        # Cut inside g: f is whole before the run fails and must stay so.
        cut = os.path.join(self.tmp, "cut.tar")
        write_file(cut, read_bytes(archive)[:2 * BLOCK + len(data) + 50000])
        out_dir = os.path.join(self.tmp, "x")
        in_place = in_place_archive(self.tmp)
        for fds in ((2,), (1, 2), (0, 1, 2)):
            outcomes = []
            for cpus in CPUS:
                with self.subTest(closed=fds, cpus=cpus):
                    os.mkdir(out_dir)
                    proc = run_cairn(["-xf", cut], cwd=out_dir, cpus=cpus, preexec_fn=closing(fds))
                    self.assertEqual(proc.returncode, 1)
                    self.assertEqual(read_bytes(os.path.join(out_dir, "f")), data)
                    self.assertEqual(os.listdir(out_dir), ["f"])  # g, cut, is removed
                    os.unlink(os.path.join(out_dir, "f"))
                    os.rmdir(out_dir)

                    proc = run_cairn(["-cf", in_place, "src"], cwd=self.tmp, cpus=cpus,
                                     unprivileged=True, preexec_fn=closing(fds))
                    self.assertEqual(proc.returncode, 1)
                    raw = read_raw(in_place)
                    self.assertEqual(raw.names(), [b"src", b"src/sub"])
                    self.assertEqual(len(raw.data), 2 * BLOCK)
                    outcomes.append(proc.returncode)
            self.assertEqual(outcomes[0], outcomes[1])

    def test_pwd_that_cleans_to_root_through_a_link(self):
        # PWD names the working directory w through the link l, then climbs
        # as many levels as its text has, so the text cleans to "/": the
        # run is not at "/", and a member through a link leading out of w
        # is refused.
        depth = len(self.tmp.strip("/").split("/"))
        work = os.path.join(self.tmp, "w")
        deep = os.path.join(work, *[f"p{i}" for i in range(depth + 1)])
        os.makedirs(deep)
        os.symlink(deep, os.path.join(self.tmp, "l"))
        pwd = self.tmp + "/l" + "/.." * (depth + 1)
        self.assertEqual(os.path.normpath(pwd), "/")
        self.assertEqual(os.stat(pwd).st_ino, os.stat(work).st_ino)
        outside = os.path.join(self.tmp, "outside")
        os.mkdir(outside)
        os.symlink(outside, os.path.join(work, "out"))
        archive = os.path.join(self.tmp, "a.tar")
        with tarfile.open(archive, "w", format=tarfile.USTAR_FORMAT) as t:
            info = tarfile.TarInfo("out/f")
            info.size = 0
            t.addfile(info)
        outcomes = []
        for cpus in CPUS:
            with self.subTest(cpus=cpus):
                proc = run_cairn(["-xf", archive], cwd=work, pwd=pwd, cpus=cpus)
                message = diagnostic_message(self, proc)
                self.assertEqual(message, b"refusing archive member out/f: a symbolic link on "
                                          b"its way leads out of the extraction directory")
                self.assertEqual(os.listdir(outside), [])
                outcomes.append(message)
        self.assertEqual(outcomes[0], outcomes[1])


if __name__ == "__main__":
    unittest.main()
