"""Extraction that fails part-way or is stopped leaves what a run alone leaves.

A failure: members after the failing one change nothing that is there, files
this run made earlier included, however many threads ran, so the tree is the
same on every CPU as on one; so it is for a replacement whose commit fails,
and under a limit on open files. A stop by SIGINT, SIGTERM or SIGHUP while
replacements are being written beside the entries they replace: the run
ends by that signal and leaves no temporary anywhere, each entry being
either what was there or the member's.

Where cairn is when it fails or is stopped is fixed by fanotify, never timed:
an open is held until every thread of cairn is asleep, waiting for the lanes
or for that open, and only then answered (a failure), or the signal sent."""

import hashlib
import os
import resource
import signal
import subprocess
import time
import unittest

from e2e_util import (IS_ROOT, NOBODY_GID, NOBODY_UID, FanotifyGate, TempDirCase,
                      cairn_command, env_utc, pattern_bytes, remove_tree, run_cairn, snapshot,
                      write_file)
from e2e_parallel import ALONE, WARM_UP, all_cpus, dirm, reg, tar_bytes, tree_of
from e2e_threads import asleep, with_limits
from e2e_output import communicate_within_guard

CPUS = (ALONE, all_cpus())
GUARD = 60  # seconds: a failure guard against a hang, never a measure
TEMP_PREFIX = ".cairn-"


class OpenVerdicts(FanotifyGate):
    """Calls `decide(name, pid)` for each open of a file directly in a marked
    directory, on the gate's thread, and answers the open with what it
    returns: the open waits meanwhile."""

    FAN_OPEN_PERM, FAN_EVENT_ON_CHILD = 0x10000, 0x08000000

    def __init__(self, decide):
        self.decide = decide
        super().__init__()

    def watch(self, directory):
        self.mark(directory, self.FAN_OPEN_PERM | self.FAN_EVENT_ON_CHILD)

    def verdict(self, fd, pid):
        return self.decide(os.path.basename(os.readlink(f"/proc/self/fd/{fd}")), pid)


def wait_asleep(pid):
    """Returns once every thread of `pid` is asleep: with the open held, the
    reading thread then waits for the lanes (or is itself the one held), and
    every lane is idle or held. False when the process is gone."""
    for _ in range(GUARD * 100):
        if not os.path.exists(f"/proc/{pid}"):
            return False
        if asleep(pid):
            return True
        time.sleep(0.01)  # polling for a state, not timing one
    return False


def temporaries(root):
    """The paths, relative to root, of every entry named like an extraction's
    temporary."""
    found = []
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames:
            if n.startswith(TEMP_PREFIX):
                found.append(os.path.relpath(os.path.join(dirpath, n), root))
    return sorted(found)


def contents(root):
    """Each regular file's digest, and "d" for each directory, by path."""
    return {p: rec.get("sha256", rec["kind"]) for p, rec in snapshot(root, owners=False).items()
            if p != "."}


def digest_of(data):
    return hashlib.sha256(data).hexdigest()


def applied(there, members):
    """The tree the rule requires of a run that fails after `members`: what
    was there (as contents() gives it), with them applied in order."""
    want = dict(there)
    for fields, content in members:
        name = fields["name"]
        parts = name.split("/")
        for k in range(1, len(parts)):
            want["/".join(parts[:k])] = "d"
        want[name] = "d" if content is None else digest_of(content)
    return want


def give_to_spare_uid(path):
    os.chown(path, NOBODY_UID, NOBODY_GID)


@unittest.skipUnless(IS_ROOT, "needs root for fanotify")
class FailureAfterRewrites(TempDirCase):
    """Files the run made, and files that were there (those in ro/, a
    directory the spare uid may not write, are rewritten in place), each
    rewritten before a failing member and again after it. The failing member
    is the file g/gate, whose open is held until cairn is asleep and then
    refused: by then the reading thread has handed over every later member
    it would hand over without waiting, and the lanes have made what they
    were given. Both runs, on one CPU and on all, must leave the tree the
    failure found: the rewrites before it made, none after it."""

    maxDiff = None

    DIRS = 6
    FILES = 30
    THERE = 30

    def members(self):
        """The members up to the gate, and the gate and those after it."""
        before, after = [], []
        made = []
        for d in range(self.DIRS):
            made.append(dirm(f"d{d}"))
            made += [reg(f"d{d}/f{i:02d}", pattern_bytes(300 + i, 100 * d + i))
                     for i in range(self.FILES)]
        for d in range(self.DIRS // 2):
            before += [reg(f"d{d}/f{i:02d}", pattern_bytes(400 + i, 1000 + 100 * d + i))
                       for i in range(self.FILES)]
        for name in ("pre/p", "ro/r"):
            before += [reg(f"{name}{i:02d}", pattern_bytes(500 + i, 2000 + i), 0o666)
                       for i in range(self.THERE // 2)]
        for d in range(self.DIRS):
            after += [reg(f"d{d}/f{i:02d}", pattern_bytes(600 + i, 3000 + 100 * d + i))
                      for i in range(self.FILES)]
        for name in ("pre/p", "ro/r"):
            after += [reg(f"{name}{i:02d}", pattern_bytes(700 + i, 4000 + i), 0o666)
                      for i in range(self.THERE)]
        # The large file is made once every file before it is: the rewrites
        # after the gate meet no place still in flight.
        big = [reg("big", pattern_bytes(300 << 10, 5))]
        return WARM_UP + made + before + big, [reg("g/gate", b"g")] + after

    def prepare(self, dest, unprivileged):
        for sub in ("g", "pre", "ro"):
            os.mkdir(os.path.join(dest, sub))
        for i in range(self.THERE):
            write_file(os.path.join(dest, "pre", f"p{i:02d}"), b"old p%d" % i, 0o666)
            write_file(os.path.join(dest, "ro", f"r{i:02d}"), b"old r%d" % i, 0o666)
        if unprivileged:
            for sub in (".", "g", "pre"):
                give_to_spare_uid(os.path.join(dest, sub))
            for i in range(self.THERE):
                give_to_spare_uid(os.path.join(dest, "pre", f"p{i:02d}"))
        # Root's and not writable: the spare uid rewrites its files in place.
        os.chmod(os.path.join(dest, "ro"), 0o555)

    def extract(self, dest, archive, cpus, unprivileged):
        def decide(name, pid):
            if name != "gate":
                return gate.FAN_ALLOW
            wait_asleep(pid)
            return gate.FAN_DENY

        gate = OpenVerdicts(decide)
        try:
            gate.watch(os.path.join(dest, "g"))
            proc = subprocess.Popen(cairn_command(["-xf", archive], unprivileged, cpus),
                                    cwd=dest, env=dict(env_utc(), PWD=dest),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            out, err = communicate_within_guard(self, proc)
        finally:
            gate.close()
        return proc.returncode, out, err[20:]

    def check(self, unprivileged):
        before, after = self.members()
        archive = os.path.join(self.tmp, "in.tar")
        with open(archive, "wb") as f:
            f.write(tar_bytes(before + after))
        os.chmod(archive, 0o644)
        # The same directory for both runs, so the texts that name it agree.
        dest = os.path.join(self.tmp, "x")
        runs = []
        for cpus in CPUS:
            with self.subTest(cpus=cpus, unprivileged=unprivileged):
                if os.path.exists(dest):
                    remove_tree(dest)
                os.mkdir(dest)
                self.prepare(dest, unprivileged)
                there = contents(dest)
                outcome = self.extract(dest, archive, cpus, unprivileged)
                self.assertEqual(outcome[:2], (1, b""))
                self.assertEqual(outcome[2], f"open {dest}/g/gate: operation not permitted\n"
                                 .encode())
                tree = tree_of(dest)
                got = contents(dest)
                # The refused open made the file before it was refused.
                self.assertEqual(got.pop("g/gate", None), digest_of(b""))
                want = applied(there, before)
                self.assertEqual(sorted(got), sorted(want))
                self.assertEqual(sorted(p for p in got if got[p] != want[p]), [],
                                 "entries that differ from what the rule requires")
                runs.append((outcome, tree))
                remove_tree(dest)
        self.assertEqual(len(runs), 2)
        self.assertEqual(runs[0], runs[1])

    def test_as_root(self):
        self.check(unprivileged=False)

    def test_as_a_spare_uid(self):
        self.check(unprivileged=True)


class FewDescriptors(TempDirCase):
    """Under a limit on open files that leaves lanes no directory to hold for
    replacements (16), or only a few (40): the lanes leave those members to
    the reading thread. Files the run made and files that were there, each
    rewritten before a member that fails (a directory is in its way) and
    after it: one CPU and all give the same tree, the rewrites after the
    failure left out."""

    FILES = 30

    def members(self):
        made = [dirm(f"d{d}") for d in range(4)]
        made += [reg(f"d{d}/f{i:02d}", pattern_bytes(200 + i, 10 * d + i))
                 for d in range(4) for i in range(self.FILES)]
        before = [reg(f"d{d}/f{i:02d}", pattern_bytes(300 + i, 1000 + 10 * d + i))
                  for d in range(4) for i in range(self.FILES)]
        before += [reg(f"pre/p{i:02d}", pattern_bytes(400 + i, 2000 + i))
                   for i in range(self.FILES)]
        after = [reg(f"d{d}/f{i:02d}", pattern_bytes(500 + i, 3000 + 10 * d + i))
                 for d in range(4) for i in range(self.FILES)]
        after += [reg(f"pre/p{i:02d}", pattern_bytes(600 + i, 4000 + i))
                  for i in range(self.FILES)]
        return WARM_UP + made + before, [reg("blocker", b"x")] + after

    def test_same_tree_under_a_descriptor_limit(self):
        before, after = self.members()
        archive = os.path.join(self.tmp, "in.tar")
        with open(archive, "wb") as f:
            f.write(tar_bytes(before + after))
        dest = os.path.join(self.tmp, "x")
        for limit in (16, 40):
            with self.subTest(limit=limit):
                runs = []
                for cpus in CPUS:
                    if os.path.exists(dest):
                        remove_tree(dest)
                    os.makedirs(os.path.join(dest, "pre"))
                    os.mkdir(os.path.join(dest, "blocker"))
                    for i in range(self.FILES):
                        write_file(os.path.join(dest, "pre", f"p{i:02d}"), b"old %d" % i)
                    there = contents(dest)
                    proc = run_cairn(["-xf", archive], cwd=dest, cpus=cpus,
                                     preexec_fn=with_limits([(resource.RLIMIT_NOFILE, limit)]))
                    self.assertEqual((proc.returncode, proc.stdout), (1, b""), proc.stderr)
                    self.assertEqual(proc.stderr[20:],
                                     f"open {dest}/blocker: is a directory\n".encode())
                    got = contents(dest)
                    want = applied(there, before)
                    self.assertEqual(sorted(got), sorted(want))
                    self.assertEqual(sorted(p for p in got if got[p] != want[p]), [])
                    runs.append(tree_of(dest))
                self.assertEqual(runs[0], runs[1])


@unittest.skipUnless(IS_ROOT, "needs root to mount")
class FailingCommit(TempDirCase):
    """Replacements of files that were there, committed together at the end,
    with one among them whose commit fails: its file is a mount point of its
    own (a file bound onto it), which no rename replaces. On one CPU the run
    stops there; on all, the commits before it stand and those after it,
    already made side by side, are put back. Both leave the same tree."""

    DIRS = 6
    FILES = 60

    def old(self, d, i):
        return b"old %d %d" % (d, i)

    def new(self, d, i):
        return pattern_bytes(300 + i, 100 * d + i)

    def prepare(self, dest):
        for d in range(self.DIRS):
            os.mkdir(os.path.join(dest, f"e{d}"))
            for i in range(self.FILES):
                write_file(os.path.join(dest, f"e{d}", f"f{i:02d}"), self.old(d, i))
        os.mkdir(os.path.join(dest, "m"))
        write_file(os.path.join(dest, "m", "f"), b"under the mount")
        bound = os.path.join(self.tmp, "bound")
        write_file(bound, b"bound onto m/f")
        subprocess.run(["mount", "--bind", bound, os.path.join(dest, "m", "f")], check=True)

    def test_later_commits_are_put_back(self):
        half = self.DIRS // 2
        members = list(WARM_UP)
        members += [reg(f"e{d}/f{i:02d}", self.new(d, i))
                    for d in range(half) for i in range(self.FILES)]
        members += [reg("m/f", b"the member")]
        members += [reg(f"e{d}/f{i:02d}", self.new(d, i))
                    for d in range(half, self.DIRS) for i in range(self.FILES)]
        archive = os.path.join(self.tmp, "in.tar")
        with open(archive, "wb") as f:
            f.write(tar_bytes(members))
        dest = os.path.join(self.tmp, "x")
        runs = []
        for cpus in CPUS:
            with self.subTest(cpus=cpus):
                if os.path.exists(dest):
                    remove_tree(dest)
                os.mkdir(dest)
                mount = os.path.join(dest, "m", "f")
                self.prepare(dest)
                try:
                    proc = subprocess.run(cairn_command(["-xf", archive], cpus=cpus), cwd=dest,
                                          env=dict(env_utc(), PWD=dest), capture_output=True,
                                          stdin=subprocess.DEVNULL, timeout=GUARD)
                    tree = tree_of(dest)
                    got = contents(dest)
                finally:
                    subprocess.run(["umount", mount], check=True)
                self.assertEqual((proc.returncode, proc.stdout), (1, b""))
                self.assertEqual(proc.stderr[20:],
                                 f"rename {mount}: device or resource busy\n".encode())
                self.assertEqual(got["m/f"], digest_of(b"bound onto m/f"))
                for d in range(self.DIRS):
                    for i in range(self.FILES):
                        want = self.new(d, i) if d < half else self.old(d, i)
                        self.assertEqual(got[f"e{d}/f{i:02d}"], digest_of(want), (d, i))
                self.assertEqual(temporaries(dest), [])
                runs.append((proc.returncode, proc.stderr[20:], tree))
        self.assertEqual(len(runs), 2)
        self.assertEqual(runs[0], runs[1])


@unittest.skipUnless(IS_ROOT, "needs root for fanotify")
class StoppedExtraction(TempDirCase):
    """An extraction over a tree of 1,600 files, every member a replacement
    written to a temporary beside its file. The 800th temporary's open is
    held until cairn is asleep (the reading thread waiting for the lanes,
    each lane idle or held in an open of its own); then the signal is sent
    and the open let through. The run ends by the signal and no temporary
    is left; each file is the old one or the member's. A signal ignored
    when the run started stays ignored, and the run completes."""

    DIRS = 16
    FILES = 100
    HELD = 800

    def old(self, d, i):
        return pattern_bytes(600 + i, 100 * d + i)

    def new(self, d, i):
        return pattern_bytes(700 + i, 10000 + 100 * d + i)

    def prepare(self, dest, unprivileged):
        for d in range(self.DIRS):
            sub = os.path.join(dest, f"t{d:02d}")
            os.mkdir(sub)
            for i in range(self.FILES):
                write_file(os.path.join(sub, f"f{i:02d}"), self.old(d, i), 0o644)
                if unprivileged:
                    give_to_spare_uid(os.path.join(sub, f"f{i:02d}"))
            if unprivileged:
                give_to_spare_uid(sub)
        if unprivileged:
            give_to_spare_uid(dest)

    def stopped(self, dest, archive, sig, ignored, cpus, unprivileged):
        seen = {"temps": 0, "at_signal": None}

        def decide(name, pid):
            if not name.startswith(TEMP_PREFIX):
                return gate.FAN_ALLOW
            seen["temps"] += 1
            if seen["temps"] == self.HELD:
                wait_asleep(pid)
                seen["at_signal"] = temporaries(dest)
                os.kill(pid, sig)
            return gate.FAN_ALLOW

        def dispositions():
            for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                signal.signal(s, signal.SIG_DFL)
            if ignored:
                signal.signal(sig, signal.SIG_IGN)

        gate = OpenVerdicts(decide)
        try:
            for d in range(self.DIRS):
                gate.watch(os.path.join(dest, f"t{d:02d}"))
            proc = subprocess.Popen(cairn_command(["-xf", archive], unprivileged, cpus),
                                    cwd=dest, env=dict(env_utc(), PWD=dest),
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, preexec_fn=dispositions)
            out, err = communicate_within_guard(self, proc)
        finally:
            gate.close()
        return (proc.returncode, out, err), seen["at_signal"]

    def test_stop_removes_every_temporary(self):
        members = [reg(f"t{d:02d}/f{i:02d}", self.new(d, i))
                   for d in range(self.DIRS) for i in range(self.FILES)]
        archive = os.path.join(self.tmp, "in.tar")
        with open(archive, "wb") as f:
            f.write(tar_bytes(members))
        os.chmod(archive, 0o644)
        dest = os.path.join(self.tmp, "x")
        old = {f"t{d:02d}/f{i:02d}": digest_of(self.old(d, i))
               for d in range(self.DIRS) for i in range(self.FILES)}
        new = {f"t{d:02d}/f{i:02d}": digest_of(self.new(d, i))
               for d in range(self.DIRS) for i in range(self.FILES)}
        dirs = [f"t{d:02d}" for d in range(self.DIRS)]
        for sig, ignored, unprivileged in [(signal.SIGTERM, False, False),
                                           (signal.SIGINT, False, False),
                                           (signal.SIGHUP, False, False),
                                           (signal.SIGTERM, False, True),
                                           (signal.SIGHUP, True, False)]:
            with self.subTest(signal=sig.name, ignored=ignored, unprivileged=unprivileged):
                outcomes = []
                for cpus in CPUS:
                    if os.path.exists(dest):
                        remove_tree(dest)
                    os.mkdir(dest)
                    self.prepare(dest, unprivileged)
                    outcome, at_signal = self.stopped(dest, archive, sig, ignored, cpus,
                                                      unprivileged)
                    self.assertIsNotNone(at_signal, f"the run on {cpus} was never held")
                    # The held one at least was there when the signal came.
                    self.assertGreaterEqual(len(at_signal), 1, cpus)
                    self.assertEqual(outcome, (0, b"", b"") if ignored else (-sig, b"", b""),
                                     cpus)
                    left = temporaries(dest)
                    self.assertEqual(left, [], f"on {cpus}: {len(left)} left, "
                                     f"{len(at_signal)} at the signal")
                    got = contents(dest)
                    self.assertEqual(sorted(got), sorted(dirs + list(old)))
                    for path in old:
                        self.assertIn(got[path], (old[path], new[path]), path)
                    if ignored:
                        self.assertEqual({p: got[p] for p in new}, new)
                    outcomes.append(outcome)
                self.assertEqual(outcomes[0], outcomes[1])

if __name__ == "__main__":
    unittest.main()
