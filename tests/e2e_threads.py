"""Worker threads change who does the work and when, never what comes out:
on a tree that changes while cairn runs, when the system refuses threads or
descriptors, a run on every CPU gives what a run alone (taskset -c 0) gives,
and both give what the rules say.

Changes are made deterministic without timing: cairn is held where the test
wants it by a FIFO, on the archive it writes or the archive it reads, and the
test changes the tree only once every thread of cairn is asleep there."""

import array
import fcntl
import os
import resource
import select
import struct
import subprocess
import termios
import threading
import time
import unittest

from e2e_util import (CAIRN, DIAG_RE, IS_ROOT, LONE_UID, FanotifyGate, RawArchive,
                      TempDirCase, assert_succeeds, diagnostic_message, dirs_and_files, env_utc,
                      fanotify_events, pattern_bytes, remove_tree, run_cairn, send_rest,
                      unprivileged_prefix, write_file)
from e2e_parallel import ALONE, all_cpus, dirm, normalised, reg, small_files, tar_bytes, tree_of
from e2e_live_create import SANITIZED


def cairn_cmd(args, cpus):
    if not CAIRN:
        raise unittest.SkipTest("CAIRN is not set")
    return ["taskset", "-c", cpus, CAIRN] + list(args)


def asleep(pid):
    """True when every thread of the process is asleep (waiting on a pipe, a
    lock or a condition), as opposed to running or ready to run."""
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            if state not in ("S", "D"):
                return False
    except FileNotFoundError:
        return False
    return True


def wait_until(test, proc, condition, what):
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            test.fail(f"cairn ended before {what}: {proc.stderr.read()!r}")
        if condition():
            return
        time.sleep(0.01)  # polling for a state, not timing one
    test.fail(f"never {what}")


class ChangingTree(TempDirCase):
    FILES = 400

    def create_blocked(self, cpus, change):
        """Archives 300 small files into a FIFO that is not read until cairn
        is asleep on it, part-way, with the files ahead of the walk read by
        now; change(src) then acts on the tree. Returns the members, in
        archive order, as (name, typeflag)."""
        base = os.path.join(self.tmp, cpus.replace(",", "_")[:20])
        src = os.path.join(base, "src")
        os.makedirs(src)
        for i in range(self.FILES):
            write_file(os.path.join(src, f"f{i:03d}"), pattern_bytes(1000, i))
        fifo = os.path.join(base, "out.tar")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        os.set_blocking(reader, True)
        proc = subprocess.Popen(cairn_cmd(["-cf", "out.tar", "src"], cpus), cwd=base,
                                env=env_utc(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(proc.stderr.close)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        # Asleep with the FIFO full: the walk waits on its write, the workers
        # for work; the FIFO's 64 KiB and the output buffer's 128 KiB hold
        # only a third of the files.
        wait_until(self, proc, lambda: asleep(proc.pid) and fifo_full(reader),
                   "cairn waited on the full FIFO")
        change(src)
        chunks = []
        poller = select.poll()
        poller.register(reader, select.POLLIN)
        while True:
            if not poller.poll(60000):  # a guard against a hang, not a measure
                proc.kill()
                self.fail("cairn wrote nothing for 60 s")
            b = os.read(reader, 1 << 20)
            if not b:
                break
            chunks.append(b)
        _, err = proc.communicate(timeout=60)
        self.assertEqual((proc.returncode, err), (0, b""))
        raw = RawArchive(b"".join(chunks))
        self.assertTrue(raw.marker and not raw.cut)
        return [(m["name"].decode(), m["typeflag"]) for m in raw.members]

    def check(self, change, later_type):
        """Both runs give the same members: the directory, then the files
        whose turn came before the change as files, then every later one as
        the change left it (later_type, or left out when None)."""
        runs = [self.create_blocked(cpus, change) for cpus in (ALONE, all_cpus())]
        self.assertEqual(runs[0], runs[1])
        members = runs[0]
        self.assertEqual(members[0], ("src", b"5"))
        types = [t for _, t in members[1:]]
        before = types.count(b"0")
        self.assertGreater(before, 0)
        self.assertTrue(all(t == b"0" for t in types[:before]), types)
        if later_type is None:
            self.assertEqual(len(types), before)
        else:
            self.assertEqual(types[before:], [later_type] * (self.FILES - before))
        # The walk waited part-way: most files came after the change.
        self.assertLess(before, self.FILES // 2)

    def test_files_replaced_by_links_are_archived_as_links(self):
        def replace(src):
            for name in os.listdir(src):
                os.unlink(os.path.join(src, name))
                os.symlink("/etc/shadow", os.path.join(src, name))
        self.check(replace, b"2")

    def test_files_deleted_are_left_out(self):
        def delete(src):
            for name in os.listdir(src):
                os.unlink(os.path.join(src, name))
        self.check(delete, None)


def pipe_holds(fd):
    """The bytes the pipe or FIFO at `fd`, either end, holds."""
    buf = array.array("i", [0])
    fcntl.ioctl(fd, termios.FIONREAD, buf)
    return buf[0]


def fifo_full(fd):
    """True when the FIFO read at `fd` holds its 64 KiB."""
    return pipe_holds(fd) >= 65536


class MovedDirectory(TempDirCase):
    """Directories moved out of the root while cairn waits for the rest of
    its input: what comes after is made beneath the root, at the old names,
    and nothing more in the directories moved than a run alone put there
    before the move."""

    def pipe_in_two_parts(self, cpus, root, data, cut, made, move):
        """Pipes data[:cut] into `cairn -xf -` run in root; once made(),
        cairn has read all of it and waits for more with every thread
        asleep, move() and then the rest. Returns the status and the
        diagnostic, its time stamp left out and root's path shown as ROOT."""
        proc = subprocess.Popen(cairn_cmd(["-xf", "-"], cpus), cwd=root,
                                env=dict(env_utc(), PWD=root), stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(proc.stderr.close)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        proc.stdin.write(data[:cut])
        proc.stdin.flush()
        wait_until(self, proc,
                   lambda: made() and pipe_holds(proc.stdin.fileno()) == 0 and asleep(proc.pid),
                   "cairn made the first part and waited")
        move()
        send_rest(proc.stdin, data[cut:])
        err = proc.stderr.read()
        proc.wait(timeout=60)
        m = DIAG_RE.match(err)
        if m:
            err = m.group(2).replace(os.fsencode(root), b"ROOT")
        return proc.returncode, err

    def extract_moved(self, cpus):
        """Pipes an archive of a/, a/f* and a/g* into cairn in two halves;
        between them, once the first half is out and cairn waits for more,
        root/a is renamed to outside/a. Returns both trees."""
        base = os.path.join(self.tmp, cpus.replace(",", "_")[:20])
        root = os.path.join(base, "root")
        outside = os.path.join(base, "outside")
        os.makedirs(root)
        os.makedirs(outside)
        first = [dirm("a")] + small_files("a", 40, 1)
        second = [reg(f"a/g{i:02d}", pattern_bytes(500 + i, i)) for i in range(40)]
        data = tar_bytes(first + second)
        # The first half ends where the first a/g* member begins.
        cut = next(m["header_at"] for m in RawArchive(data).members
                   if m["name"].startswith(b"a/g"))
        made = os.path.join(root, "a")
        status = self.pipe_in_two_parts(
            cpus, root, data, cut,
            lambda: os.path.isdir(made) and len(os.listdir(made)) == 40,
            lambda: os.rename(made, os.path.join(outside, "a")))
        self.assertEqual(status, (0, b""))
        return (sorted(os.listdir(os.path.join(root, "a"))),
                sorted(os.listdir(os.path.join(outside, "a"))))

    def test_members_after_the_move_are_made_beneath_the_root(self):
        runs = [self.extract_moved(cpus) for cpus in (ALONE, all_cpus())]
        self.assertEqual(runs[0], runs[1])
        inside, outside = runs[0]
        self.assertEqual(inside, [f"g{i:02d}" for i in range(40)])
        self.assertEqual(len(outside), 40)
        self.assertTrue(all(n.startswith("f") for n in outside))

    # Four directories of ten directories, each holding four files: a
    # directory to every four files, so that once the lanes start (after 16
    # small files) new directories go down them, as they do with three lanes
    # or more (four CPUs; from a pipe, one fewer than the CPUs, at most
    # seven) and directories at least an eighth of the files, and what lies
    # beneath one follows it down its lane. The first part ends inside
    # p2/d05, with `again`: files of it given new content, which beside the
    # lanes wait for a drain to take their names. After the rest of the tree
    # come members of a directory made long before: a file, and a directory
    # with a file of its own.
    LATE = [("p1/d03/late", pattern_bytes(333, 7)), ("p1/d03/s", None),
            ("p1/d03/s/late", pattern_bytes(444, 8))]
    CUT = "p2/d05/f2"

    def directory_heavy(self, again):
        """The archive's members as (name, content or None for a directory),
        in order, and the index of the first one of the second part."""
        members = []
        for p in range(4):
            members.append((f"p{p}", None))
            for d in range(10):
                members.append((f"p{p}/d{d:02d}", None))
                members += [(f"p{p}/d{d:02d}/f{k}", pattern_bytes(200 + 97 * k + d, p * 40 + d))
                            for k in range(4)]
        split = [n for n, _ in members].index(self.CUT)
        members[split:split] = [(n, pattern_bytes(900 + i, 500 + i)) for i, n in enumerate(again)]
        return members + self.LATE, split + len(again)

    def extract_with_moves(self, base, cpus, moved, again, within=0):
        """Extracts the directory-heavy archive from a pipe in base/root,
        moving each directory in `moved` to base/outside between the two
        parts, the second part starting `within` bytes into the content of
        its first member. Returns the status, the trees of root and outside,
        and their paths and contents."""
        root = os.path.join(base, "root")
        outside = os.path.join(base, "outside")
        os.makedirs(root)
        os.makedirs(outside)
        members, split = self.directory_heavy(again)
        data = tar_bytes([reg(n, c) if c is not None else dirm(n) for n, c in members])
        first = RawArchive(data).members[split]
        cut = first["offset"] + within if within else first["header_at"]
        # A file met again may hold either content until its commit.
        sizes = {}
        for name, content in members[:split]:
            sizes.setdefault(name, set()).add(None if content is None else len(content))

        def made():
            for name, want in sizes.items():
                path = os.path.join(root, name)
                if want == {None}:
                    if not os.path.isdir(path):
                        return False
                elif not os.path.isfile(path) or os.path.getsize(path) not in want:
                    return False
            return True

        def move():
            for name in moved:
                os.rename(os.path.join(root, name),
                          os.path.join(outside, os.path.basename(name)))

        status = self.pipe_in_two_parts(cpus, root, data, cut, made, move)
        return (status, tree_of(root), tree_of(outside), dirs_and_files(root),
                dirs_and_files(outside))

    def expected(self, moved, again):
        """What root and outside hold after the moves, as dirs_and_files
        gives them: the members of the first part at or beneath a moved
        directory in outside, every other member in root, with the
        directories above them made again; of a name met twice, the later."""
        members, split = self.directory_heavy(again)
        root, outside = {}, {}
        for i, (name, content) in enumerate(members):
            kind = "dir" if content is None else content
            at = [m for m in moved if name == m or name.startswith(m + "/")]
            if i < split and at:
                outside[os.path.basename(at[0]) + name[len(at[0]):]] = kind
                continue
            root[name] = kind
            parent = os.path.dirname(name)
            while parent:
                root.setdefault(parent, "dir")
                parent = os.path.dirname(parent)
        return (root, set()), (outside, set())

    def test_directories_lanes_made_moved_out_of_the_root(self):
        replaced = ["p2/d05/f0", "p2/d05/f1"]
        cases = [
            ("the directory the first part ends in", ["p2/d05"], []),
            ("directories done, to come and to stay done", ["p2/d05", "p1/d03", "p0/d07"], []),
            ("parents of directories lanes made", ["p1", "p2"], []),
            # Moved with new content for two files waiting for a drain:
            # cairn gives it their names before it waits for input, as a
            # run alone did at once, so the moved files hold it.
            ("a directory whose files are being replaced", ["p2/d05"], replaced),
            ("the parent of one whose files are being replaced", ["p2"], replaced),
        ]
        for n, (label, moved, again) in enumerate(cases):
            with self.subTest(label):
                runs = [self.extract_with_moves(os.path.join(self.tmp, f"{n}-{tag}"), cpus, moved,
                                                again)
                        for tag, cpus in (("one", ALONE), ("all", all_cpus()))]
                self.assertEqual(runs[0][0], runs[1][0])
                self.assertEqual(runs[0][0], (0, b""))
                self.assertEqual(runs[0][1:], runs[1][1:])
                _, _, _, root, outside = runs[0]
                want_root, want_outside = self.expected(moved, again)
                self.assertEqual(outside, want_outside)
                self.assertEqual(root, want_root)

    def test_a_replacement_whose_directory_moved_is_not_written_through(self):
        # The pipe runs dry within a member, where a drain would commit
        # around the one the reading thread is making: the new content
        # waits, the directory moves, and the drain finds it gone. A run
        # alone gave the files their names before the move.
        again = ["p2/d05/f0", "p2/d05/f1"]
        members, _ = self.directory_heavy(again)
        first = {n: c for n, c in reversed(members) if n in again}
        later = {n: c for n, c in members if n in again}
        moved = lambda tree: {n: tree["d05/" + os.path.basename(n)] for n in again}
        runs = {tag: self.extract_with_moves(os.path.join(self.tmp, tag), cpus, ["p2/d05"],
                                             again, within=100)
                for tag, cpus in (("one", ALONE), ("all", all_cpus()))}
        status, _, _, _, (outside, _) = runs["one"]
        self.assertEqual(status, (0, b""))
        self.assertEqual(moved(outside), later)
        # One committed at an earlier drain, before the move, may stand.
        (code, err), _, _, _, (outside, _) = runs["all"]
        failed = [n for n in again
                  if err == b"rename ROOT/%s: no such file or directory" % n.encode()]
        self.assertEqual((code, len(failed)), (1, 1), err)
        self.assertEqual(moved(outside)[failed[0]], first[failed[0]],
                         "nothing written in the moved directory")


def with_limits(limits):
    def apply():
        for which, value in limits:
            resource.setrlimit(which, (value, value))
    return apply


class RefusedResources(TempDirCase):
    """Threads or descriptors the system refuses: the run goes on alone or
    with what it got, and gives what a run alone gives."""

    def setUp(self):
        super().setUp()
        self.src = os.path.join(self.tmp, "src")
        for d in range(24):
            os.makedirs(os.path.join(self.src, f"d{d}"))
            for i in range(12):
                write_file(os.path.join(self.src, f"d{d}", f"f{i:02d}"), pattern_bytes(700 + i, i))
        os.chmod(self.tmp, 0o777)
        for path, dirs, files in os.walk(self.src):
            os.chmod(path, 0o755)

    def both(self, args_for, limits, unprivileged=False):
        """Runs creation of src and then extraction of a copy of its archive
        on one CPU and on all, under `limits`; returns the two (archive digest,
        tree) results."""
        results = []
        for cpus in (ALONE, all_cpus()):
            tag = "one" if cpus == ALONE else "all"
            archive = os.path.join(self.tmp, f"{tag}.tar")
            dest = os.path.join(self.tmp, f"x-{tag}")
            os.mkdir(dest)
            os.chmod(dest, 0o777)
            p = run_cairn(["-cf", archive, "src"], cwd=self.tmp, cpus=cpus,
                          preexec_fn=with_limits(limits), unprivileged=unprivileged)
            assert_succeeds(self, p)
            p = run_cairn(["-xf", archive], cwd=dest, cpus=cpus,
                          preexec_fn=with_limits(limits), unprivileged=unprivileged)
            assert_succeeds(self, p)
            with open(archive, "rb") as f:
                results.append((normalised(f.read()), tree_of(dest)))
        self.assertEqual(results[0], results[1])
        return results[0]

    def test_process_limit_as_a_spare_uid(self):
        if not IS_ROOT:
            self.skipTest("needs root to drop to a spare uid")
        if SANITIZED:
            self.skipTest("the leak checker needs a thread of its own at exit")
        unprivileged_prefix(LONE_UID)  # skips when root cannot be dropped
        # A uid of its own: with other tests' processes counted, the limit
        # would refuse the run itself, not only its threads.
        self.both(None, [(resource.RLIMIT_NPROC, 2)], unprivileged=LONE_UID)

    def test_address_space_limit(self):
        if SANITIZED:
            self.skipTest("a sanitizer's shadow memory does not fit an address-space limit")
        # The least address space in which a run alone succeeds, to a MiB,
        # both ways, and two MiB more: no room for a thread's 8 MiB stack.
        probe = os.path.join(self.tmp, "probe")
        os.mkdir(probe)
        runs = [(["-cf", os.path.join(self.tmp, "probe.tar"), "src"], self.tmp),
                (["-xf", os.path.join(self.tmp, "probe.tar")], probe)]
        least = 0
        for args, cwd in runs:
            lo, hi = 1, 512
            while lo < hi:
                mid = (lo + hi) // 2
                limits = with_limits([(resource.RLIMIT_AS, mid << 20)])
                if run_cairn(args, cwd=cwd, cpus=ALONE, preexec_fn=limits).returncode == 0:
                    hi = mid
                else:
                    lo = mid + 1
                remove_tree(probe)
                os.mkdir(probe)
            least = max(least, lo)
        self.assertLess(least, 512)
        self.both(None, [(resource.RLIMIT_AS, (least + 2) << 20)])

    def test_sixteen_descriptors(self):
        self.both(None, [(resource.RLIMIT_NOFILE, 16)])

    def test_no_descriptor_left_over_an_existing_tree(self):
        if SANITIZED:
            self.skipTest("the sanitizer's own vptr check needs a free descriptor")
        # Standard streams and the archive take all four: the directories
        # already there cannot be opened, which is said as it is, never as
        # "file exists", and nothing is changed.
        archive = os.path.join(self.tmp, "src.tar")
        dest = os.path.join(self.tmp, "x")
        os.mkdir(dest)
        assert_succeeds(self, run_cairn(["-cf", archive, "src"], cwd=self.tmp))
        assert_succeeds(self, run_cairn(["-xf", archive], cwd=dest))
        before = tree_of(dest)
        for cpus in (ALONE, all_cpus()):
            p = run_cairn(["-xf", archive], cwd=dest, cpus=cpus,
                          preexec_fn=with_limits([(resource.RLIMIT_NOFILE, 4)]))
            message = diagnostic_message(self, p)
            self.assertTrue(message.endswith(b": too many open files"), message)
            self.assertEqual(tree_of(dest), before)



class HeldOpens(FanotifyGate):
    """Holds the first open of each name in `names`, children of a marked
    directory, until `let(name)`; every other open goes through at once."""

    FAN_OPEN_PERM, FAN_EVENT_ON_CHILD, FAN_ONDIR = 0x10000, 0x08000000, 0x40000000

    def __init__(self, directory, names):
        self.lock = threading.Lock()
        self.unmet = set(names)
        self.held = {}  # name -> the event's descriptor, not yet answered
        super().__init__()
        try:
            self.mark(directory, self.FAN_OPEN_PERM | self.FAN_EVENT_ON_CHILD | self.FAN_ONDIR)
        except OSError:
            self.close()
            raise

    def allow(self, fd):
        os.write(self.fd, struct.pack("<iI", fd, self.FAN_ALLOW))
        os.close(fd)

    def answer(self):
        for fd, _ in fanotify_events(self.fd, self.stop_r):
            name = os.path.basename(os.readlink(f"/proc/self/fd/{fd}"))
            with self.lock:
                if name in self.unmet:
                    self.unmet.discard(name)
                    self.held[name] = fd
                else:
                    self.allow(fd)

    def holds(self, *names):
        with self.lock:
            return all(n in self.held for n in names)

    def let(self, name):
        with self.lock:
            self.allow(self.held.pop(name))

    def close(self):
        with self.lock:
            for fd in self.held.values():
                self.allow(fd)
            self.held.clear()
        super().close()


def open_descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except FileNotFoundError:
        return -1


@unittest.skipUnless(IS_ROOT, "needs root for fanotify")
class DescriptorLimit(TempDirCase):
    """Creation under the fewest descriptors a run alone needs, with a
    worker holding one while the walk opens its last: the walk lets the
    workers finish and tries again, so the run gives what a run alone
    gives. Held by fanotify, not timed: the worker's open of the last file
    of src, and the walk's open of the directory listed just before it,
    until every other thread is asleep."""

    DEPTH = 12

    def test_a_worker_holding_a_descriptor_at_the_limit(self):
        if len(os.sched_getaffinity(0)) < 4:
            self.skipTest("needs four CPUs: three workers, a job each")
        src = os.path.join(self.tmp, "src")
        os.mkdir(src)
        for i in range(60):
            write_file(os.path.join(src, f"f{i:02d}"), pattern_bytes(300 + i, i))
        # A directory listed after enough files for the workers to start,
        # then one file, the last the workers read ahead: the others listed
        # after it go, which leaves the listing's order as it was.
        for n in range(500):
            sub = f"sub{n}"
            os.mkdir(os.path.join(src, sub))
            order = os.listdir(src)
            at = order.index(sub)
            if 24 <= at < len(order) - 1:
                break
            os.rmdir(os.path.join(src, sub))
        else:
            self.skipTest("no directory name lists where this test needs it")
        last = order[at + 1]
        for name in order[at + 2:]:
            os.unlink(os.path.join(src, name))
        path = os.path.join(src, sub)
        for level in range(self.DEPTH):
            path = os.path.join(path, f"c{level}")
            os.mkdir(path)

        one = os.path.join(self.tmp, "one.tar")
        lo, hi = 4, 64
        while lo < hi:
            mid = (lo + hi) // 2
            p = run_cairn(["-cf", one, "src"], cwd=self.tmp, cpus=ALONE,
                          preexec_fn=with_limits([(resource.RLIMIT_NOFILE, mid)]))
            if p.returncode == 0:
                hi = mid
            else:
                lo = mid + 1
        least = lo
        self.assertLess(least, 64)
        limit = with_limits([(resource.RLIMIT_NOFILE, least)])
        assert_succeeds(self, run_cairn(["-cf", one, "src"], cwd=self.tmp, cpus=ALONE,
                                        preexec_fn=limit))

        gate = HeldOpens(src, [sub, last])
        self.addCleanup(gate.close)
        proc = subprocess.Popen(cairn_cmd(["-cf", "all.tar", "src"], all_cpus()), cwd=self.tmp,
                                env=env_utc(), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                preexec_fn=limit)
        self.addCleanup(proc.stderr.close)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        # The walk waits at the directory and a worker in the last file's
        # open, which holds a descriptor; the other workers are done.
        wait_until(self, proc, lambda: gate.holds(sub, last) and asleep(proc.pid),
                   "the walk and a worker were held")
        gate.let(sub)
        # The walk went down to where its next open needs the held
        # descriptor, and sleeps there: waiting for the worker, to try again.
        wait_until(self, proc,
                   lambda: open_descriptors(proc.pid) == least - 1 and asleep(proc.pid),
                   "the walk came to the descriptor limit")
        gate.let(last)
        _, err = proc.communicate(timeout=60)
        self.assertEqual((proc.returncode, err), (0, b""))
        with open(one, "rb") as f:
            alone = f.read()
        with open(os.path.join(self.tmp, "all.tar"), "rb") as f:
            together = f.read()
        self.assertEqual(normalised(together), normalised(alone))
        names = [m["name"].decode() for m in RawArchive(alone).members]
        self.assertEqual(len(names), 1 + (at + 1) + 1 + self.DEPTH)
        self.assertIn(f"src/{last}", names)
        self.assertIn(f"src/{sub}/" + "/".join(f"c{i}" for i in range(self.DEPTH)), names)


if __name__ == "__main__":
    unittest.main()
