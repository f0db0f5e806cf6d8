"""End-to-end tests of creation on trees that change under it, that are deep
or wide, and of its diagnostics: swaps between an entry's listing and its
turn, files that grow or shrink while copied, sources that would block, the
tree the kernel resolves for the source, the open-file limit, and memory.

Swaps are made deterministic without timing: the archive is written into a
FIFO that the test reads only after the swap. Each candidate entry holds more
than the FIFO, cairn's output buffer and its copy buffer take, so cairn stays
inside the first of them it opens until the test reads; seeing which one it
holds (/proc/PID/fd) tells which sibling is still to come."""

import os
import re
import resource
import select
import stat
import subprocess
import tarfile
import threading
import time
import unittest

from e2e_util import (BLOCK, CAIRN, IS_ROOT, RawArchive, ReadGate, TempDirCase, assert_fails_with,
                      assert_previous_kept, assert_succeeds, diagnostic_message, env_utc,
                      failing_outputs, pattern_bytes, read_raw, run_cairn, run_tool,
                      write_file)

BIG = 1 << 20  # more than the FIFO (64 KiB), the output buffer and a copy chunk


def _sanitized():
    try:
        with open(CAIRN, "rb") as f:
            return b"__asan_init" in f.read()
    except OSError:
        return False


# A sanitized build's memory says nothing about the tool's own.
SANITIZED = _sanitized()


def peer_names(test, archive):
    """Asserts GNU tar, bsdtar and tarfile read the archive and list the same
    names; returns them in archive order."""
    gnu = run_tool(["tar", "-tf", archive]).stdout.splitlines()
    bsd = run_tool(["bsdtar", "-tf", archive]).stdout.splitlines()
    with tarfile.open(archive, "r:") as tf:
        py = [os.fsencode(m.name) for m in tf.getmembers()]
    test.assertEqual(gnu, bsd)
    # tarfile drops a trailing '/' that the others keep.
    test.assertEqual([n.rstrip(b"/") for n in gnu], [n.rstrip(b"/") for n in py])
    return gnu


def cairn_cmd(args):
    if not CAIRN:
        raise unittest.SkipTest("CAIRN is not set")
    return [CAIRN] + list(args)


def held_files(pid):
    """Paths of the descriptors the process holds."""
    out = set()
    d = f"/proc/{pid}/fd"
    for fd in os.listdir(d):
        try:
            out.add(os.readlink(os.path.join(d, fd)))
        except OSError:
            pass
    return out


class BlockedRun:
    """cairn -cf writing into a FIFO that is not read yet. wait_for_one()
    returns the first of the given paths cairn holds open; finish() then
    reads the archive to its end and waits for cairn."""

    def __init__(self, test, cwd, source):
        self.test = test
        self.fifo = os.path.join(cwd, "out.tar")
        os.mkfifo(self.fifo)
        # Opened first and without blocking, so a cairn that fails early
        # gives end of file here instead of a wait for ever.
        self.reader = os.open(self.fifo, os.O_RDONLY | os.O_NONBLOCK)
        os.set_blocking(self.reader, True)
        self.proc = subprocess.Popen(cairn_cmd(["-cf", "out.tar", source]), cwd=cwd,
                                     env=env_utc(), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        test.addCleanup(self.close)

    def wait_for_one(self, paths):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                self.test.fail(f"cairn ended early: {self.proc.stderr.read()!r}")
            held = held_files(self.proc.pid) & set(paths)
            if held:
                return held.pop()
            time.sleep(0.01)  # polling for a state, not timing one
        self.test.fail("cairn never opened any of " + repr(paths))

    def finish(self):
        chunks = []
        poller = select.poll()
        poller.register(self.reader, select.POLLIN)
        while True:
            # A guard against a cairn that hangs, not a measure of anything.
            if not poller.poll(60000):
                self.proc.kill()
                self.test.fail("cairn wrote nothing for 60 s")
            b = os.read(self.reader, 1 << 20)
            if not b:
                break
            chunks.append(b)
        out, err = self.proc.communicate(timeout=60)
        self.data = b"".join(chunks)
        return subprocess.CompletedProcess(self.proc.args, self.proc.returncode, out, err)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for f in (self.proc.stdout, self.proc.stderr):
            f.close()
        os.close(self.reader)


class SwapTest(TempDirCase):
    """An entry swapped after its directory was listed: its member describes
    what is there at its turn, never the object behind a link."""

    def blocked(self, candidates, make):
        """Source src with two candidates made by make(path); returns the
        run blocked inside the first, and the name of the other."""
        src = os.path.join(self.tmp, "src")
        os.mkdir(src)
        for name in candidates:
            make(os.path.join(src, name))
        run = BlockedRun(self, self.tmp, "src")
        inner = {os.path.join(src, n, "big") if os.path.isdir(os.path.join(src, n))
                 else os.path.join(src, n): n for n in candidates}
        first = inner[run.wait_for_one(inner)]
        other = next(n for n in candidates if n != first)
        return run, first, os.path.join(src, other)

    def finish(self, run):
        proc = run.finish()
        assert_succeeds(self, proc)
        raw = RawArchive(run.data)
        self.assertTrue(raw.marker and not raw.cut)
        archive = os.path.join(self.tmp, "copy.tar")
        write_file(archive, run.data)
        self.assertEqual(peer_names(self, archive), raw.names())
        return {m["name"].decode(): m for m in raw.members}

    def test_file_swapped_for_a_link_to_a_root_only_file(self):
        secret = os.path.join(self.tmp, "secret")
        write_file(secret, b"root only " * 1000, 0o600)
        run, first, other = self.blocked(["p", "q"], lambda p: write_file(p, pattern_bytes(BIG)))
        os.unlink(other)
        os.symlink(secret, other)
        members = self.finish(run)
        m = members["src/" + os.path.basename(other)]
        self.assertEqual((m["typeflag"], m["size"], m["linkname"]),
                         (b"2", 0, os.fsencode(secret)))
        self.assertEqual(members["src/" + first]["content"], pattern_bytes(BIG))
        self.assertNotIn(b"root only", run.data)

    def test_directory_swapped_for_a_link(self):
        outside = os.path.join(self.tmp, "outside")
        os.mkdir(outside)
        write_file(os.path.join(outside, "elsewhere"), b"not in the tree")

        def make(path):
            os.mkdir(path)
            write_file(os.path.join(path, "big"), pattern_bytes(BIG))

        run, first, other = self.blocked(["d1", "d2"], make)
        os.rename(other, other + ".gone")
        os.symlink(outside, other)
        members = self.finish(run)
        name = "src/" + os.path.basename(other)
        self.assertEqual((members[name]["typeflag"], members[name]["linkname"]),
                         (b"2", os.fsencode(outside)))
        self.assertEqual(sorted(members), sorted(["src", name, "src/" + first,
                                                  f"src/{first}/big"]))
        self.assertNotIn(b"not in the tree", run.data)

    def test_file_swapped_for_a_fifo(self):
        run, first, other = self.blocked(["p", "q"], lambda p: write_file(p, pattern_bytes(BIG)))
        os.unlink(other)
        os.mkfifo(other, 0o640)
        os.chmod(other, 0o640)
        members = self.finish(run)
        m = members["src/" + os.path.basename(other)]
        self.assertEqual((m["typeflag"], m["size"], m["mode"]), (b"6", 0, 0o10640))


class ChangingSizeTest(TempDirCase):
    """A file whose size changes after its header was written."""

    def blocked_in_log(self):
        src = os.path.join(self.tmp, "src")
        os.mkdir(src)
        log = os.path.join(src, "log")
        write_file(log, pattern_bytes(BIG))
        write_file(os.path.join(src, "after"), b"x")
        run = BlockedRun(self, self.tmp, "src")
        run.wait_for_one([log])
        return run, log

    def test_file_that_grows_gives_its_first_size_bytes(self):
        run, log = self.blocked_in_log()
        with open(log, "ab") as f:
            f.write(b"appended later " * 10000)
        proc = run.finish()
        assert_succeeds(self, proc)
        raw = RawArchive(run.data)
        self.assertTrue(raw.marker and not raw.cut)
        members = {m["name"]: m for m in raw.members}
        self.assertEqual(sorted(members), [b"src", b"src/after", b"src/log"])
        self.assertEqual(members[b"src/log"]["size"], BIG)
        self.assertEqual(members[b"src/log"]["content"], pattern_bytes(BIG))
        self.assertEqual(members[b"src/after"]["content"], b"x")
        archive = os.path.join(self.tmp, "copy.tar")
        write_file(archive, run.data)
        self.assertEqual(peer_names(self, archive), raw.names())

    def test_file_that_shrinks_fails_naming_it(self):
        run, log = self.blocked_in_log()
        os.truncate(log, 1000)
        proc = run.finish()
        assert_fails_with(self, proc, "read src/log: file shrank while being archived")
        self.assertFalse(RawArchive(run.data).marker)


class SourceTest(TempDirCase):
    def test_fifo_source_fails_like_a_file_source(self):
        # Neither is opened in a way that waits; both fail on the listing.
        os.mkfifo(os.path.join(self.tmp, "fifo"), 0o644)
        write_file(os.path.join(self.tmp, "plain"), b"x")
        # In place, the archive keeps the source's header; a previous
        # archive the run would replace is left as it was.
        for source, typeflag in (("fifo", b"6"), ("plain", b"0")):
            for label, archive, kw in failing_outputs(self.tmp):
                with self.subTest(source=source, output=label):
                    listing = sorted(os.listdir(os.path.dirname(archive)))
                    proc = run_cairn(["-cf", archive, source], cwd=self.tmp, timeout=30, **kw)
                    assert_fails_with(self, proc, "readdirent: not a directory")
                    if label == "replacing":
                        assert_previous_kept(self, archive, listing)
                        continue
                    raw = read_raw(archive)
                    self.assertEqual([(m["name"], m["typeflag"]) for m in raw.members],
                                     [(os.fsencode(source), typeflag)])
                    self.assertFalse(raw.marker)

    def test_leading_dot_dot_elements_leave_the_names(self):
        # Extracted anywhere, by cairn itself too, the tree lands beneath the
        # working directory.
        b = os.path.join(self.tmp, "a", "b")
        os.makedirs(os.path.join(b, "sub"))
        write_file(os.path.join(b, "f"), b"one")
        write_file(os.path.join(b, "sub", "g"), b"two")
        cwd = os.path.join(self.tmp, "w", "x")
        os.makedirs(cwd)
        want = {"../../a/b": [b"a/b", b"a/b/f", b"a/b/sub", b"a/b/sub/g"],
                "../../a/b/": [b"a/b/", b"a/b//f", b"a/b/sub", b"a/b/sub/g"],
                "./../../a/b": [b"a/b", b"a/b/f", b"a/b/sub", b"a/b/sub/g"],
                "..": [b".", b"x"]}
        for source, names in want.items():
            with self.subTest(source=source):
                archive = os.path.join(self.tmp, "up.tar")
                assert_succeeds(self, run_cairn(["-cf", archive, source], cwd=cwd))
                raw = read_raw(archive)
                self.assertTrue(raw.marker)
                self.assertEqual(sorted(raw.names()), names)
                self.assertEqual(peer_names(self, archive), raw.names())
                if source == "..":
                    continue  # nothing of a/b in it to extract
                dest = os.path.join(self.tmp, "dest")
                os.mkdir(dest)
                assert_succeeds(self, run_cairn(["-xf", archive], cwd=dest))
                with open(os.path.join(dest, "a", "b", "sub", "g"), "rb") as f:
                    self.assertEqual(f.read(), b"two")
                subprocess.run(["rm", "-rf", dest], check=True)


def make_chain(top, depth):
    """top/d/d/.../d, depth directories below top, each made relative to its
    parent (the path soon exceeds PATH_MAX); a file at the bottom."""
    os.mkdir(top)
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    for _ in range(depth):
        os.mkdir("d", dir_fd=fd)
        nfd = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = nfd
    os.close(os.open("bottom", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
    os.close(fd)


class DepthTest(TempDirCase):
    def tearDown(self):
        # rm walks a deep tree without running out of stack or path length.
        subprocess.run(["rm", "-rf", os.path.join(self.tmp, "src")], check=True)
        super().tearDown()

    def run_with_limit(self, soft, hard, archive="out.tar", **kw):
        def limit():
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        return run_cairn(["-cf", archive, "src"], cwd=self.tmp, preexec_fn=limit, **kw)

    def test_deeper_than_the_descriptors_allow(self):
        # In place, the archive keeps every level up to the one that failed;
        # a previous archive the run would replace is left as it was.
        make_chain(os.path.join(self.tmp, "src"), 100)
        for label, archive, kw in failing_outputs(self.tmp):
            with self.subTest(output=label):
                listing = sorted(os.listdir(os.path.dirname(archive)))
                message = diagnostic_message(self, self.run_with_limit(40, 40, archive, **kw))
                m = re.fullmatch(rb"open src((?:/d)+): too many open files", message)
                self.assertIsNotNone(m, message)
                depth = len(m.group(1)) // 2
                self.assertLess(depth, 40)
                if label == "replacing":
                    assert_previous_kept(self, archive, listing)
                    continue
                raw = read_raw(archive)
                self.assertFalse(raw.marker)
                self.assertEqual(len(raw.members), depth)

    def test_soft_limit_is_raised_to_the_hard_one(self):
        make_chain(os.path.join(self.tmp, "src"), 100)
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        if hard != resource.RLIM_INFINITY and hard < 200:
            self.skipTest("hard limit on open files below 200")
        assert_succeeds(self, self.run_with_limit(40, hard))
        raw = read_raw(os.path.join(self.tmp, "out.tar"))
        self.assertTrue(raw.marker)
        self.assertEqual(len(raw.members), 102)  # no name here needs an extended header

    def test_ten_thousand_levels_under_the_default_limit(self):
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        if hard != resource.RLIM_INFINITY and hard < 10100:
            self.skipTest("hard limit on open files below 10100")
        make_chain(os.path.join(self.tmp, "src"), 10000)
        assert_succeeds(self, run_cairn(["-cf", "out.tar", "src"], cwd=self.tmp))
        archive = os.path.join(self.tmp, "out.tar")
        names = peer_names(self, archive)
        self.assertEqual(len(names), 10002)
        self.assertEqual(names[-1], b"src" + b"/d" * 10000 + b"/bottom")


class WideDirectoryTest(TempDirCase):
    FILES = 500000

    def tearDown(self):
        subprocess.run(["rm", "-rf", os.path.join(self.tmp, "src")], check=True)
        super().tearDown()

    def test_half_a_million_entries_under_64_mib(self):
        if not os.access("/usr/bin/time", os.X_OK):
            self.skipTest("no /usr/bin/time (Debian package time)")
        src = os.path.join(self.tmp, "src")
        os.mkdir(src)
        fd = os.open(src, os.O_RDONLY | os.O_DIRECTORY)
        for i in range(self.FILES):
            os.close(os.open(f"f{i:06d}", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd))
        os.close(fd)
        # The archive goes into a FIFO, counted as it comes: 500,001 header
        # blocks (no member has content) and the end marker. The test holds a
        # writer of its own until cairn has ended, so reading waits for cairn.
        fifo = os.path.join(self.tmp, "out.tar")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        writer = os.open(fifo, os.O_WRONLY)
        os.set_blocking(reader, True)
        counts = {"headers": 0, "zero": 0, "bytes": 0}

        def count():
            pending = b""
            while True:
                b = os.read(reader, 1 << 20)
                if not b:
                    break
                counts["bytes"] += len(b)
                pending += b
                whole = len(pending) - len(pending) % BLOCK
                for off in range(0, whole, BLOCK):
                    counts["zero" if pending[off] == 0 else "headers"] += 1
                pending = pending[whole:]

        t = threading.Thread(target=count)
        t.start()
        # GNU time reports the peak of the process it starts itself; the peak
        # Python would see for its own child includes the test's own memory.
        mem = os.path.join(self.tmp, "peak")
        try:
            proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", mem]
                                  + cairn_cmd(["-cf", "out.tar", "src"]), cwd=self.tmp,
                                  env=env_utc(), stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=300)
        finally:
            os.close(writer)
            t.join()
            os.close(reader)
        assert_succeeds(self, proc)
        self.assertEqual(counts, {"headers": self.FILES + 1, "zero": 2,
                                  "bytes": (self.FILES + 3) * BLOCK})
        with open(mem) as f:
            peak_kib = int(f.read().split()[-1])
        if SANITIZED:
            self.skipTest(f"peak {peak_kib} KiB under the sanitizers, not checked")
        self.assertLess(peak_kib, 64 * 1024)


class DiagnosticTest(TempDirCase):
    def test_c1_controls_in_a_failing_name_are_escaped(self):
        cases = [(b"a\x9b31mb", b"a\\x9b31mb"),
                 (b"a\xc2\x9b31mb", b"a\\xc2\\x9b31mb"),
                 (b"\xc2\x85next", b"\\xc2\\x85next"),
                 (b"caf\xc3\xa9 \xe2\x82\xac", b"caf\xc3\xa9 \xe2\x82\xac")]
        for name, shown in cases:
            with self.subTest(name=name):
                assert_fails_with(self, run_cairn(["-cf", "out.tar", name], cwd=self.tmp),
                                  b"open " + shown + b": no such file or directory")

    def test_tz_naming_a_fifo_does_not_hang_a_failing_run(self):
        zone = os.path.join(self.tmp, "zone")
        os.mkfifo(zone)
        env = env_utc()
        env["TZ"] = zone
        proc = subprocess.run(cairn_cmd(["-cf", "out.tar", "missing"]), cwd=self.tmp, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
        # The zone does not load, so the stamp is UTC, which the check expects.
        assert_fails_with(self, proc, "open missing: no such file or directory")


def threads_asleep(pid):
    """True when every thread of the process waits (on a lock, a condition
    or fanotify's verdict), none running or ready to run."""
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] not in ("S", "D"):
                    return False
    except FileNotFoundError:
        return False
    return True


class LoopMount:
    """An ext4 of 128-byte inodes, whose times are whole seconds, made in a
    file under `parent` and mounted through a loop device; without a
    directory index, so a new directory lists in the order it was filled."""

    def __init__(self, test, parent):
        self.image = os.path.join(parent, "fs.img")
        self.path = os.path.join(parent, "mnt")
        os.mkdir(self.path)
        with open(self.image, "wb") as f:
            f.truncate(64 << 20)
        made = subprocess.run(["mkfs.ext4", "-q", "-F", "-I", "128", "-O", "^dir_index",
                               self.image], capture_output=True)
        if made.returncode != 0:
            test.skipTest(f"no mkfs.ext4: {made.stderr!r}")
        mounted = subprocess.run(["mount", "-o", "loop", self.image, self.path],
                                 capture_output=True)
        if mounted.returncode != 0:
            test.skipTest(f"no loop devices here: {mounted.stderr!r}")
        test.addCleanup(subprocess.run, ["umount", "-d", self.path], check=True)


@unittest.skipUnless(IS_ROOT, "needs root for a loop mount and fanotify")
class WholeSecondTimesTest(TempDirCase):
    """Files read ahead, then rewritten in place with the same size in the
    same second before their turn: on a file system of whole-second times
    nothing in their status tells, so what was read ahead must not be used.
    The walk is held by fanotify at the first read of a large file listed
    before them, once the workers have read ahead the files after it and
    gone idle; then the test rewrites them all."""

    COUNT, SIZE = 400, 1000

    def run_held(self, src, cpus):
        gate_path = os.path.join(src, "gate")
        names = [f"f{i:03}" for i in range(self.COUNT)]
        proc = None

        def rewrite_all():
            # The walk's own read: whoever else there is has read ahead all
            # it will and waits for the walk.
            deadline = time.monotonic() + 60
            while not threads_asleep(proc.pid) and time.monotonic() < deadline:
                time.sleep(0.01)  # polling for a state, not timing one
            for name in names:
                with open(os.path.join(src, name), "r+b") as f:
                    f.write(b"B" * self.SIZE)

        # The files' last change in the second of the rewrite, as far as
        # the test can make it so: from just past the start of a second,
        # which the kernel's coarse clock, stamping them, may lag.
        time.sleep(1.05 - time.time() % 1)
        for name in names:
            with open(os.path.join(src, name), "r+b") as f:
                f.write(b"A" * self.SIZE)
        gate = ReadGate(gate_path, 1, lambda pid: rewrite_all())
        try:
            archive = os.path.join(self.tmp, "out.tar")
            proc = subprocess.Popen(["taskset", "-c", cpus] + cairn_cmd(["-cf", archive, "src"]),
                                    cwd=os.path.dirname(src), env=env_utc(),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            _, err = proc.communicate(timeout=120)
        finally:
            gate.close()
        self.assertEqual(proc.returncode, 0, err)
        self.assertGreaterEqual(gate.reads, 1)  # the walk was held
        raw = read_raw(archive)
        return {m["name"]: m["content"] for m in raw.members if m["name"] != b"src"}

    def test_rewrite_in_the_same_second_after_the_read_ahead(self):
        mount = LoopMount(self, self.tmp)
        src = os.path.join(mount.path, "src")
        os.mkdir(src)
        # Enough small files before the gate for the workers to start.
        for i in range(20):
            write_file(os.path.join(src, f"s{i:02}"), b"s" * self.SIZE)
        write_file(os.path.join(src, "gate"), pattern_bytes(BIG))
        for i in range(self.COUNT):
            write_file(os.path.join(src, f"f{i:03}"), b"A" * self.SIZE)
        self.assertEqual(os.stat(os.path.join(src, "gate")).st_ctime_ns % 10**9, 0)
        for cpus in ("0", ",".join(str(c) for c in sorted(os.sched_getaffinity(0)))):
            with self.subTest(cpus=cpus):
                members = self.run_held(src, cpus)
                self.assertEqual(len(members), 20 + 1 + self.COUNT)
                old = sorted(n for n, c in members.items()
                             if n.startswith(b"src/f") and c != b"B" * self.SIZE)
                self.assertEqual(old, [])


if __name__ == "__main__":
    unittest.main()
