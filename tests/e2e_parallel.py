"""The tool spreads its work over the CPUs it may use; none of that may show.
Each case runs once alone on one CPU (taskset -c 0) and once with every CPU,
and both runs must give the same tree, the same archive bytes (the process id
in extended header names aside), the same diagnostic and the same status.
When a run fails, later members may already exist after the parallel one, so
there the sequential tree must be contained in the parallel one."""

import hashlib
import io
import os
import re
import resource
import signal
import tarfile
import time
import unittest

from e2e_util import (IS_ROOT, PREVIOUS_ARCHIVE, FanotifyGate, RawArchive, TempDirCase,
                      diagnostic_message,
                      assert_previous_kept, in_place_archive, pattern_bytes, remove_tree,
                      run_cairn, snapshot, write_file)

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "fuzz", "corpus", "reader")
ALONE = "0"
# The bytes a regular-file archive is read ahead by, once the reader wants
# less than a large read.
READ_AHEAD = 128 << 10


def all_cpus():
    return ",".join(str(c) for c in sorted(os.sched_getaffinity(0)))


def tree_of(root):
    """What extraction restores, without the times it sets as it goes."""
    out = {}
    for path, rec in snapshot(root, owners=False).items():
        rec = dict(rec)
        rec.pop("mtime", None)
        out[path] = rec
    return out


def normalised(data, directory_times=True):
    """The digest of the archive's bytes with the names of extended header
    members, which carry the process id, and their checksums blanked; without
    `directory_times`, directory members' times and checksums too."""
    buf = bytearray(data)
    for m in RawArchive(data).members:
        at = m["header_at"]
        if m["typeflag"] == b"x":
            buf[at:at + 100] = bytes(100)
            buf[at + 148:at + 156] = bytes(8)
        if m["typeflag"] == b"5" and not directory_times:
            buf[at + 136:at + 156] = bytes(20)
    return hashlib.sha256(buf).hexdigest()


def tar_bytes(members):
    """An archive from (TarInfo fields, content) pairs, in order."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as tf:
        for fields, content in members:
            fields = dict(fields)
            info = tarfile.TarInfo(fields.pop("name"))
            for k, v in fields.items():
                setattr(info, k, v)
            if content is not None:
                info.size = len(content)
                tf.addfile(info, io.BytesIO(content))
            else:
                tf.addfile(info)
    return out.getvalue()


def reg(name, content, mode=0o644):
    return ({"name": name, "mode": mode}, content)


def dirm(name, mode=0o755):
    return ({"name": name, "type": tarfile.DIRTYPE, "mode": mode}, None)


def hardlink(name, target):
    return ({"name": name, "type": tarfile.LNKTYPE, "linkname": target}, None)


def small_files(prefix, count, seed):
    return [reg(f"{prefix}/f{i:04d}", pattern_bytes((i * 797 + seed) % 9000, seed + i))
            for i in range(count)]


# Enough small files first that the workers are at work for what follows.
WARM_UP = small_files("warm", 40, 99)


def file_size_limit(limit):
    """A preexec_fn: writes past `limit` bytes fail with EFBIG, no signal."""
    def cap():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return cap


class OpenGate(FanotifyGate):
    """Holds every open of a file directly in a marked directory until this
    process answers it: `deny` names the file whose open fails with EPERM
    once `ready(tid)` returns, `tid` the opening thread; every other open
    is let through, and so is any later open of it (`denied` is cleared for
    each run). `openers` gets the thread that first opened each name."""

    FAN_OPEN_PERM, FAN_EVENT_ON_CHILD, FAN_REPORT_TID = 0x10000, 0x08000000, 0x100

    def __init__(self, deny):
        self.deny = deny
        self.denied = False
        self.ready = lambda tid: None
        self.openers = {}
        super().__init__(self.FAN_REPORT_TID)

    def mark(self, directory):
        super().mark(directory, self.FAN_OPEN_PERM | self.FAN_EVENT_ON_CHILD)

    def verdict(self, fd, tid):
        name = os.path.basename(os.readlink(f"/proc/self/fd/{fd}"))
        self.openers.setdefault(name, tid)
        if name != self.deny or self.denied:
            return self.FAN_ALLOW
        self.ready(tid)
        self.denied = True
        return self.FAN_DENY


class HoldOpen(OpenGate):
    """Holds the first open of the file `name` directly in a marked
    directory until `held(tid)` has run, `tid` the opening thread, and then
    lets it through, as every other open. `pids` maps each opener seen to
    its process."""

    def __init__(self, name, held):
        super().__init__(name)
        self.held = held
        self.pids = {}

    def verdict(self, fd, tid):
        name = os.path.basename(os.readlink(f"/proc/self/fd/{fd}"))
        self.openers.setdefault(name, tid)
        with open(f"/proc/{tid}/status") as f:
            self.pids[tid] = next(int(line.split()[1]) for line in f
                                  if line.startswith("Tgid:"))
        if name == self.deny and not self.denied:
            self.denied = True
            self.held(tid)
        return self.FAN_ALLOW


def proc_pid(gate):
    """The process of the threads `gate` saw open files: all of one."""
    pids = set(gate.pids.values())
    assert len(pids) == 1, pids
    return pids.pop()


def in_open(pid):
    """True when the thread `pid` (a process's first) is in an open call."""
    try:
        with open(f"/proc/{pid}/task/{pid}/syscall") as f:
            number = f.read().split()[0]
    except (OSError, IndexError):
        return False
    return number in ("257", "437")  # openat, openat2 on x86-64


def input_position(pid, path):
    """The file offset of `path` open in process `pid`, or None."""
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") != path:
                continue
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                return int(f.readline().split()[1])
        except OSError:
            pass
    return None


class ParallelExtraction(TempDirCase):
    def extract_both(self, archive_bytes, prepare=None, case="", piped=False, preexec_fn=None):
        """Extracts the archive into two fresh directories (under a directory
        of its own for `case`), alone and with every CPU, from the file or,
        `piped`, from standard input; returns both (proc, tree) pairs."""
        base = os.path.join(self.tmp, re.sub(r"\W", "_", case)) if case else self.tmp
        os.makedirs(base, exist_ok=True)
        archive = os.path.join(base, "in.tar")
        with open(archive, "wb") as f:
            f.write(archive_bytes)
        results = []
        # The same directory for both runs, so the texts that name it agree.
        dest = os.path.join(base, "x")
        for cpus in (ALONE, all_cpus()):
            os.mkdir(dest)
            if prepare:
                prepare(dest)
            if piped:
                proc = run_cairn(["-xf", "-"], cwd=dest, cpus=cpus, stdin=archive_bytes,
                                 preexec_fn=preexec_fn)
            else:
                proc = run_cairn(["-xf", archive], cwd=dest, cpus=cpus, preexec_fn=preexec_fn)
            results.append((proc, tree_of(dest)))
            remove_tree(dest)
        return results

    def assert_same(self, archive_bytes, prepare=None, case="", **kw):
        (p1, t1), (p2, t2) = self.extract_both(archive_bytes, prepare, case, **kw)
        self.assertEqual((p1.returncode, p1.stdout), (p2.returncode, p2.stdout))
        # The time stamp aside, the diagnostics are the same line.
        self.assertEqual(p1.stderr[20:], p2.stderr[20:])
        if p1.returncode == 0:
            self.assertEqual(t1, t2)
        else:
            for path, rec in t1.items():
                self.assertEqual(t2.get(path), rec, path)
        return p1, t1

    def test_many_small_files_and_some_large(self):
        members = [dirm("d"), dirm("d/a"), dirm("d/b")]
        members += small_files("d/a", 400, 1) + small_files("d/b", 300, 2)
        members += [reg("d/big1", pattern_bytes(3 << 20, 7)), reg("d/empty", b""),
                    reg("d/private", b"secret", 0o600), reg("d/exe", b"#!", 0o755)]
        proc, tree = self.assert_same(tar_bytes(members))
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(len([p for p in tree if p.startswith("d/a/")]), 400)

    def test_conflicting_names_apply_in_archive_order(self):
        cases = {
            "file then directory": [reg("x", b"1"), dirm("x"), reg("x/y", b"2")],
            "directory then file": [dirm("x"), reg("x/y", b"1"), reg("x", b"2")],
            "same name many times": [reg("same", bytes([i]) * (i * 10 + 1)) for i in range(60)],
            "file then a member beneath it": [reg("f", b"1"), reg("f/g", b"2")],
            "hard link after its target": [reg("t", b"target"), hardlink("l", "t"),
                                          reg("t", b"changed"), hardlink("l2", "t")],
            "hard link before its target": [hardlink("l", "t"), reg("t", b"target")],
            "no directory members": small_files("p/q", 50, 3) + small_files("p", 50, 4),
            "a refusal after many files": small_files("s", 200, 5) + [reg("../out", b"x")],
            "parent is a file made earlier": [reg("p", b"1")] + small_files("p", 5, 6),
            # New directories go down lanes where they are many among the
            # members, their files and directories beneath them after them.
            "new directories, nested, their bits kept": (
                [dirm("t")]
                + [m for i in range(30) for m in (
                    dirm(f"t/n{i}"), dirm(f"t/n{i}/a", 0o700), reg(f"t/n{i}/a/f", b"f" * i),
                    dirm(f"t/n{i}/a/b", 0o500), reg(f"t/n{i}/a/b/g", b"g" * i))]
                + [dirm("t/a")] + small_files("t/a", 30, 11) + [dirm("t/a/b", 0o700)]
                + small_files("t/a/b", 30, 12) + [dirm("t/a/b/c", 0o500)]
                + small_files("t/a/b/c", 10, 13) + [dirm("t/d", 0o555)]
                + small_files("t/d", 10, 14) + [dirm(f"t/e{i}") for i in range(40)]
                + small_files("t/e7", 5, 15)),
            "a new directory met again": (
                [dirm("u"), dirm("u/a", 0o700)] + small_files("u/a", 20, 16)
                + [dirm("u/a", 0o750), dirm("u/a/b")] + small_files("u/a/b", 5, 17)),
            "a directory after its own files": (
                small_files("v/a", 20, 18) + [dirm("v/a", 0o711), dirm("v", 0o755)]),
            "a file where a new directory is made": (
                [dirm("w"), dirm("w/a"), reg("w/a/f", b"1"), reg("w/b", b"2"), dirm("w/b"),
                 reg("w/b/g", b"3")]),
        }
        for name, members in cases.items():
            with self.subTest(name):
                # Workers start once small files are most of what came so far.
                self.assert_same(tar_bytes(WARM_UP + members), case=name)

    def test_links_and_files_already_there(self):
        def prepare(dest):
            os.mkdir(os.path.join(dest, "real"))
            os.symlink("real", os.path.join(dest, "alias"))
            write_file(os.path.join(dest, "real", "f0001"), b"old")
            os.symlink("/etc/passwd", os.path.join(dest, "real", "f0002"))
            os.mkfifo(os.path.join(dest, "real", "f0003"))
        members = small_files("alias", 20, 8) + small_files("real", 20, 9)
        self.assert_same(tar_bytes(members), prepare)

    def test_worker_failure_amid_more_than_the_bound(self):
        # A file that cannot replace a directory fails in a worker amid
        # files of one directory (one lane) that together hold more than the
        # bound on buffered content.
        def prepare(dest):
            os.mkdir(os.path.join(dest, "blocker"))
        one = pattern_bytes(200 << 10, 5)
        members = WARM_UP + [reg(f"f{i:03d}", bytes([i]) + one[1:]) for i in range(90)]
        members += [reg("blocker", b"x")]
        members += [reg(f"g{i:03d}", bytes([i]) + one[1:]) for i in range(90)]
        proc, _ = self.assert_same(tar_bytes(members), prepare)
        self.assertEqual(proc.returncode, 1)
        self.assertIn(b"blocker: is a directory", proc.stderr)

    @unittest.skipUnless(IS_ROOT, "needs root for fanotify")
    @unittest.skipUnless(len(os.sched_getaffinity(0)) > 1, "needs a worker beside the reader")
    def test_worker_failure_while_the_buffered_bytes_are_at_their_bound(self):
        # The lane of the top directory is held at the open of "gate" (one
        # byte) while the reader hands it the files after it, until their
        # content reaches the bound on buffered bytes. The reader does not
        # wait for room then: it makes the first file that does not fit
        # itself, and its open of that file is held too until the open of
        # "gate" fails. The run must still end, with the failure of "gate".
        one = pattern_bytes(200 << 10, 5)
        members = WARM_UP + [reg("gate", b"g")]
        members += [reg(f"f{i:03d}", bytes([i]) + one[1:]) for i in range(120)]
        data = tar_bytes(members)
        headers = {m["name"]: m["header_at"] for m in RawArchive(data).members}

        def first_not_fitting(used):
            for i in range(120):
                used += len(one)
                if used > 16 << 20:
                    return f"f{i:03d}"
            self.fail("the files fit the bound")

        # The reader makes a file itself at the latest once the bound is
        # reached: at the first file that does not fit, or a file earlier
        # should the warm-up's files, on another lane, still hold their
        # bytes then. Each file in flight holds at least 8 KiB of it.
        def held(n):
            return max(n, 8 << 10)

        warm = sum(held(len(content)) for _, content in WARM_UP)
        earliest = first_not_fitting(held(1) + warm)
        archive = os.path.join(self.tmp, "in.tar")
        gate = OpenGate("gate")
        reader = []
        reached = []

        def reader_waits(tid):
            with open(f"/proc/{tid}/status") as f:
                pid = next(int(line.split()[1]) for line in f if line.startswith("Tgid:"))
            reader.append(pid)
            # Until the reader has read that far and is held in an open
            # (the gate holds every open in the directory while this runs).
            for _ in range(3000):
                pos = input_position(tid, archive)
                if pos is not None and pos > headers[earliest.encode()] and in_open(pid):
                    reached.append(earliest)
                    return
                time.sleep(0.01)

        runs = []

        def prepare(dest):
            gate.mark(dest)
            gate.denied = False
            gate.openers = {}
            gate.ready = reader_waits if runs else (lambda tid: None)
            runs.append(dest)
        try:
            proc, _ = self.assert_same(data, prepare)
        finally:
            gate.close()
        self.assertEqual(proc.returncode, 1)
        self.assertIn(b"gate: operation not permitted", proc.stderr)
        # The reading thread is the process's first, whose id is the
        # process's: "gate" was opened by a lane, and the reader, past the
        # bound, was held in an open of a file it makes itself.
        self.assertEqual(reached, [earliest])
        self.assertEqual(len(reader), 1)
        self.assertNotEqual(gate.openers["gate"], reader[0])
        self.assertTrue(any(tid == reader[0] for n, tid in gate.openers.items()))

    def test_cut_archives_give_the_same_prefix(self):
        data = tar_bytes(small_files("c", 60, 10))
        raw = RawArchive(data)
        cuts = [raw.members[30]["offset"] + 100, raw.members[45]["header_at"] + 200,
                raw.members[59]["offset"] + 1]
        for k in cuts:
            for piped in (False, True):
                with self.subTest(cut=k, piped=piped):
                    proc, _ = self.assert_same(data[:k], case=f"cut{k}", piped=piped)
                    self.assertEqual(proc.returncode, 1)
                    self.assertIn(b"unexpected EOF", proc.stderr)

    @unittest.skipUnless(IS_ROOT, "needs root for fanotify")
    @unittest.skipUnless(len(os.sched_getaffinity(0)) > 1, "needs a worker beside the reader")
    def test_archive_cut_while_lanes_copy_from_it(self):
        # Lanes copy small files' content from a regular-file archive by
        # offset, after the reading thread has passed it. The lane of "c"
        # is held at the open of its first file while the archive is cut
        # inside a later file's content, then let go: the run ends with
        # "unexpected EOF", the files before the cut whole, the one cut
        # absent, and none after it half-written: one the reading thread
        # made itself, from the bytes it had read before the cut, may be
        # there whole, as new files of later members may after a failure.
        files = small_files("c", 30, 11)
        data = tar_bytes(WARM_UP + [dirm("c")] + files)
        at = {m["name"].decode(): m for m in RawArchive(data).members}
        cut = at["c/f0020"]["offset"] + 100
        self.assertGreater(at["c/f0020"]["size"], 100)
        archive = os.path.join(self.tmp, "in.tar")
        with open(archive, "wb") as f:
            f.write(data)
        dest = os.path.join(self.tmp, "x")
        os.makedirs(os.path.join(dest, "c"))
        gate = HoldOpen("f0000", lambda tid: os.truncate(archive, cut))
        try:
            gate.mark(os.path.join(dest, "c"))
            proc = run_cairn(["-xf", archive], cwd=dest, cpus=all_cpus())
        finally:
            gate.close()
        self.assertEqual(diagnostic_message(self, proc), b"unexpected EOF")
        # A lane opened it, not the reading thread, whose id is the process's.
        self.assertNotEqual(gate.openers["f0000"], proc_pid(gate))
        tree = tree_of(dest)
        for name, content in [(m[0]["name"], m[1]) for m in WARM_UP + files]:
            whole = hashlib.sha256(content).hexdigest()
            if at[name]["offset"] + len(content) <= cut:
                self.assertEqual(tree.get(name, {}).get("sha256"), whole, name)
            elif at[name]["offset"] <= cut:
                self.assertNotIn(name, tree)
            elif name in tree:
                self.assertEqual(tree[name].get("sha256"), whole, name)

    def test_writes_failing_past_a_size_limit(self):
        # Two files over the limit in different directories, so different
        # lanes write them: the first in archive order is the one reported.
        members = [dirm("a"), dirm("b")]
        members += [reg(f"a/f{i:02d}", pattern_bytes(1000, i)) for i in range(50)]
        members += [reg("b/over", pattern_bytes(5000, 1)), reg("a/over", pattern_bytes(6000, 2))]
        members += [reg(f"b/g{i:02d}", pattern_bytes(1000, i)) for i in range(30)]
        proc, tree = self.assert_same(tar_bytes(members), preexec_fn=file_size_limit(4096))
        self.assertEqual(proc.returncode, 1)
        self.assertIn(b"b/over: file too large", proc.stderr)
        self.assertEqual(len([p for p in tree if p.startswith("a/f")]), 50)

    def test_peer_archives(self):
        for name in sorted(os.listdir(CORPUS)):
            with self.subTest(name):
                with open(os.path.join(CORPUS, name), "rb") as f:
                    self.assert_same(f.read(), case=name)


class ParallelCreation(TempDirCase):
    def create_both(self, source, cwd=None):
        results = []
        archive = os.path.join(self.tmp, "out.tar")
        for cpus in (ALONE, all_cpus()):
            proc = run_cairn(["-cf", archive, source], cwd=cwd, cpus=cpus)
            with open(archive, "rb") as f:
                results.append((proc, f.read()))
            os.unlink(archive)
        return results

    def assert_same(self, source, **kw):
        (p1, a1), (p2, a2) = self.create_both(source, **kw)
        self.assertEqual((p1.returncode, p1.stdout), (p2.returncode, p2.stdout))
        self.assertEqual(p1.stderr[20:], p2.stderr[20:])
        self.assertEqual(normalised(a1), normalised(a2))
        return p1, a1

    def make_tree(self):
        src = os.path.join(self.tmp, "src")
        for d in range(6):
            os.makedirs(os.path.join(src, f"d{d}", "sub"))
            for i in range(80):
                write_file(os.path.join(src, f"d{d}", f"f{i:03d}"),
                           pattern_bytes((i * 523 + d) % 7000, d * 100 + i), 0o640)
        write_file(os.path.join(src, "big"), pattern_bytes(5 << 20, 1))
        write_file(os.path.join(src, "d0", "sub", "empty"), b"")
        os.symlink("d0/f001", os.path.join(src, "link"))
        os.mkfifo(os.path.join(src, "fifo"))
        write_file(os.path.join(src, "d1", "n" * 120), b"long name")
        return src

    def flat_tree(self, dirs, files):
        """`dirs` directories of `files` small files each, under src."""
        src = os.path.join(self.tmp, "src")
        for d in range(dirs):
            os.makedirs(os.path.join(src, f"d{d}"))
            for i in range(files):
                write_file(os.path.join(src, f"d{d}", f"f{i:03d}"),
                           pattern_bytes((i * 331 + d) % 6000, d * 1000 + i))
        return src

    def test_same_archive(self):
        src = self.make_tree()
        proc, data = self.assert_same(src)
        self.assertEqual(proc.returncode, 0)
        self.assertGreater(len(RawArchive(data).members), 480)

    @unittest.skipUnless(os.access("/proc/sys/vm/drop_caches", os.W_OK),
                         "needs root to drop the page cache")
    def test_same_archive_from_a_cold_cache(self):
        # Reading from the disk, the walk waits on its workers and more of
        # them start; the archive must not change with their number.
        src = self.flat_tree(4, 300)
        archive = os.path.join(self.tmp, "out.tar")
        got = []
        for cpus in (ALONE, all_cpus()):
            os.sync()
            with open("/proc/sys/vm/drop_caches", "w") as f:
                f.write("3")
            proc = run_cairn(["-cf", archive, src], cpus=cpus)
            with open(archive, "rb") as f:
                got.append((proc.returncode, proc.stderr, f.read()))
            os.unlink(archive)
        self.assertEqual(got[0], got[1])
        self.assertEqual(got[0][0], 0)
        self.assertEqual(len(RawArchive(got[0][2]).members), 1205)

    def test_archive_inside_its_source(self):
        # Making the archive changes its directory's time, so that differs
        # between the runs by when each made it.
        src = self.make_tree()
        for cpus in (ALONE, all_cpus()):
            proc = run_cairn(["-cf", "src/self.tar", "src"], cwd=self.tmp, cpus=cpus)
            with open(os.path.join(src, "self.tar"), "rb") as f:
                data = f.read()
            os.unlink(os.path.join(src, "self.tar"))
            got = (proc.returncode, proc.stderr[20:], normalised(data, directory_times=False))
            if cpus == ALONE:
                first = got
            else:
                self.assertEqual(got, first)

    def test_archive_failing_past_a_size_limit(self):
        # Names that fit, so no extended header carries the process id and
        # both runs must write the very same prefix, which an archive written
        # in place keeps; a previous archive the run would replace is left.
        src = self.flat_tree(4, 60)
        archive = os.path.join(self.tmp, "out.tar")
        made = run_cairn(["-cf", archive, src], cpus=ALONE)
        self.assertEqual(made.returncode, 0, made.stderr)
        with open(archive, "rb") as f:
            whole = f.read()
        in_place = in_place_archive(self.tmp)
        for limit in (10000, len(whole) // 3 + 7, len(whole) // 2, len(whole) - 1024):
            for path, unprivileged, left in ((in_place, True, whole[:limit]),
                                             (archive, False, whole)):
                with self.subTest(limit=limit, in_place=unprivileged):
                    got = []
                    for cpus in (ALONE, all_cpus()):
                        proc = run_cairn(["-cf", path, src], cpus=cpus, unprivileged=unprivileged,
                                         preexec_fn=file_size_limit(limit))
                        with open(path, "rb") as f:
                            got.append((proc.returncode, proc.stderr[20:], f.read()))
                        self.assertEqual(sorted(os.listdir(self.tmp)),
                                         ["in-place", "out.tar", "src"])
                    self.assertEqual(got[0], got[1])
                    self.assertEqual(got[0][0], 1)
                    self.assertIn(b"file too large", got[0][1])
                    self.assertEqual(got[0][2], left)

    @unittest.skipUnless(IS_ROOT, "needs root to drop to another user")
    def test_unreadable_file_fails_at_the_same_member(self):
        src = self.make_tree()
        os.chmod(os.path.join(src, "d3", "f040"), 0)
        for dirpath, dirnames, filenames in os.walk(self.tmp):
            os.chmod(dirpath, 0o777)
        # In place, both runs leave the same members before the failure; a
        # previous archive the run would replace is left as it was.
        previous = os.path.join(self.tmp, "u.tar")
        write_file(previous, PREVIOUS_ARCHIVE, 0o666)
        for archive in (in_place_archive(self.tmp, "u.tar"), previous):
            with self.subTest(archive=archive):
                results = []
                for cpus in (ALONE, all_cpus()):
                    proc = run_cairn(["-cf", archive, src], unprivileged=True, cpus=cpus)
                    with open(archive, "rb") as f:
                        results.append((proc.returncode, proc.stderr[20:], normalised(f.read())))
                self.assertEqual(results[0][0], 1)
                self.assertIn(b"permission denied", results[0][1])
                self.assertEqual(results[0], results[1])
                if archive == previous:
                    assert_previous_kept(self, previous, ["in-place", "src", "u.tar"])


if __name__ == "__main__":
    unittest.main()
