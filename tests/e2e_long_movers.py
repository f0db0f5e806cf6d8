"""Members whose names are longer than one system call takes (4,096 bytes),
against a directory on their way moved by another process between two
members, and under a small limit on open files.

A moved directory is never written through: every member is resolved
beneath the working directory, by its whole name, when it is made, so the
members after a move land where their names say, the directories missing
there made again, or are refused where a link now leads out. A run that
succeeds alone under a limit on open files succeeds on every CPU, with the
same tree.

The move is made deterministic without timing: the archive comes down a
pipe in two halves, and the test moves the directory once every thread of
cairn sleeps waiting for the second half."""

import hashlib
import os
import resource
import subprocess
import unittest

from e2e_util import (DIAG_RE, RawArchive, TempDirCase, env_utc, pattern_bytes, run_cairn,
                      send_rest, snapshot, write_file)
from e2e_parallel import ALONE, all_cpus, dirm, reg, tar_bytes
from e2e_threads import asleep, cairn_cmd, wait_until

# 44 directories of 100 bytes below "a": the deepest one's files have names
# of some 4,450 bytes, past what one call takes.
LEVELS = [f"{i:02d}".ljust(100, "x") for i in range(44)]
DEEP = "/".join(["a"] + LEVELS)
assert len(DEEP) > 4096 + 300
FILES = 40


def umask_022():
    os.umask(0o022)


def digest(data):
    return hashlib.sha256(data).hexdigest()


def view(root):
    """The tree at root as {relative path: "dir" or the file's digest}, any
    other kind by its letter. Walked by descriptors: paths past PATH_MAX."""
    out = {}
    for rel, rec in snapshot(root, owners=False).items():
        if rel == ".":
            continue
        out[rel] = {"d": "dir", "-": rec.get("sha256")}.get(rec["kind"], rec["kind"])
    return out


def chain_view(prefix, names, files):
    """The view of the directories `prefix`/names[0]/names[1]/... and, in
    the deepest, `files` ({name: content})."""
    out = {}
    path = prefix
    for n in names:
        path = f"{path}/{n}" if path else n
        out[path] = "dir"
    for name, content in files.items():
        out[f"{path}/{name}"] = digest(content)
    return out


def open_dir(root, names):
    """A descriptor of root/names[0]/..., opened a name at a time."""
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    for n in names:
        nfd = os.open(n, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
        os.close(fd)
        fd = nfd
    return fd


def move_out(root, names, dest):
    """Renames root/names[0]/.../names[-1] to `dest`, an absolute path."""
    fd = open_dir(root, names[:-1])
    try:
        os.rename(names[-1], dest, src_dir_fd=fd)
    finally:
        os.close(fd)


def member_starts(data):
    """For each member of a GNU archive, its name (from the long name
    member before it when there is one) and where its first block, the
    long name's when there is one, starts."""
    out = []
    pending = None
    for m in RawArchive(data).members:
        if m["typeflag"] == b"L":
            pending = (m["content"].rstrip(b"\0"), m["header_at"])
            continue
        name, at = pending if pending else (m["name"], m["header_at"])
        pending = None
        out.append((name.decode(), at))
    return out


def contents(prefix, seed):
    return {f"{prefix}{i:02d}": pattern_bytes(300 + 37 * i, seed + i) for i in range(FILES)}


FIRST = contents("f", 1)
SECOND = contents("g", 100)


class MovedOnTheWay(TempDirCase):
    """40 files at the end of DEEP, then, once cairn made them and waits on
    the pipe, the test moves one directory of DEEP; then 40 more files
    there."""

    def extract_moved(self, tag, cpus, move):
        """Runs the extraction on `cpus` in a directory of its own named after
        `tag`, calling move(root, outside) between the halves. Returns
        (status, the diagnostic's message or stderr, view of root, view of
        outside)."""
        base = os.path.join(self.tmp, tag + ("-one" if cpus == ALONE else "-all"))
        root = os.path.join(base, "root")
        outside = os.path.join(base, "outside")
        os.makedirs(root)
        os.makedirs(outside)
        members = [reg(f"{DEEP}/{n}", c) for n, c in FIRST.items()]
        members += [reg(f"{DEEP}/{n}", c) for n, c in SECOND.items()]
        data = tar_bytes(members)
        cut = next(at for name, at in member_starts(data) if name.endswith("/g00"))
        proc = subprocess.Popen(cairn_cmd(["-xf", "-"], cpus), cwd=root,
                                env=dict(env_utc(), PWD=root), stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                preexec_fn=umask_022)
        self.addCleanup(proc.stderr.close)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        proc.stdin.write(data[:cut])
        proc.stdin.flush()
        want = chain_view("", ["a"] + LEVELS, FIRST)
        wait_until(self, proc, lambda: asleep(proc.pid) and view(root) == want,
                   "cairn made the first half and waited")
        move(root, outside)
        send_rest(proc.stdin, data[cut:])
        err = proc.stderr.read()
        proc.wait(timeout=60)
        m = DIAG_RE.match(err)
        return proc.returncode, m.group(2) if m else err, view(root), view(outside)

    def both(self, tag, move):
        runs = [self.extract_moved(tag, cpus, move) for cpus in (ALONE, all_cpus())]
        self.assertEqual(runs[0][:2], runs[1][:2], "status and diagnostic")
        self.assertEqual(runs[0][2:], runs[1][2:], "the trees")
        return runs[0]

    def test_later_members_land_where_their_names_say(self):
        # (what moves: how many of DEEP's names lead to it, where it goes,
        # relative to root or outside).
        cases = [
            ("a directory in the root, out of it", 1, "outside", "a"),
            ("a directory deep in the path, out of the root", 21, "outside", "m"),
            ("the files' own directory, out of the root", 45, "outside", "m"),
            ("a directory in the root, within it", 1, "root", "b"),
        ]
        names = ["a"] + LEVELS
        for n, (label, depth, where, to) in enumerate(cases):
            with self.subTest(label):
                def move(root, outside):
                    dest = os.path.join(outside if where == "outside" else root, to)
                    move_out(root, names[:depth], dest)
                status, err, inside, out = self.both(f"case{n}", move)
                self.assertEqual((status, err), (0, b""))
                # The names lead through directories made again, beneath the
                # root, to the second half alone.
                want_root = chain_view("", names, SECOND)
                moved = chain_view(to, names[depth:], FIRST)
                moved[to] = "dir"
                if where == "root":
                    want_root.update(moved)
                    moved = {}
                self.assertEqual(inside, want_root)
                self.assertEqual(out, moved)

    def test_a_link_put_in_the_moved_directory_s_place_refuses_the_next_member(self):
        for depth in (1, 45):
            with self.subTest(depth=depth):
                names = ["a"] + LEVELS

                def move(root, outside):
                    move_out(root, names[:depth], os.path.join(outside, "m"))
                    # A link of the same name, climbing out of the root to it.
                    fd = open_dir(root, names[:depth - 1])
                    os.symlink("../" * depth + "outside/m", names[depth - 1], dir_fd=fd)
                    os.close(fd)
                status, err, _, out = self.both(f"link{depth}", move)
                self.assertEqual(status, 1)
                self.assertEqual(
                    err, b"refusing archive member %s/g00: a symbolic link on its way leads "
                    b"out of the extraction directory" % DEEP.encode())
                moved = chain_view("m", names[depth:], FIRST)
                moved["m"] = "dir"
                self.assertEqual(out, moved, "nothing new outside")


def limited_files(n):
    """A preexec_fn: at most `n` open files, soft and hard alike, so that
    raising the soft limit to the hard one gains nothing."""
    def apply():
        resource.setrlimit(resource.RLIMIT_NOFILE, (n, n))
        os.umask(0o022)
    return apply


class FewDescriptors(TempDirCase):
    """Long names under a small limit on open files: what the kept
    directories hold fits the descriptors left free, on one CPU and on all."""

    def extract_both(self, data, limit):
        """Extracts the archive `data` from a file on one CPU and on all
        under `limit` open files; returns the two (status, stderr, view).
        Both must succeed, so comparing each with the archive compares
        them with each other."""
        archive = os.path.join(self.tmp, "in.tar")
        write_file(archive, data)
        runs = []
        for cpus in (ALONE, all_cpus()):
            # One name for both runs, so that their diagnostics compare.
            dest = os.path.join(self.tmp, "x")
            os.mkdir(dest)
            p = run_cairn(["-xf", archive], cwd=dest, cpus=cpus,
                          preexec_fn=limited_files(limit), timeout=120)
            runs.append((p.returncode, p.stderr, view(dest) if p.returncode == 0 else None))
            subprocess.run(["rm", "-rf", dest], check=True)
        return runs

    def test_one_member_with_a_long_name(self):
        name = f"{DEEP}/file"
        data = tar_bytes([reg(name, b"deep\n")])
        want = chain_view("", ["a"] + LEVELS, {"file": b"deep\n"})
        for limit in (20, 16, 8):
            with self.subTest(limit=limit):
                for (status, err, got), cpus in zip(self.extract_both(data, limit),
                                                    ("one", "all")):
                    self.assertEqual((status, err), (0, b""), cpus)
                    self.assertEqual(got, want, cpus)

    def test_many_small_files_past_path_max(self):
        # 80 directories of 20 files below names of 9,100 bytes (three
        # calls' worth), with their directory members, as a tar of a tree
        # holds them: lanes start on all CPUs, and each makes files at the
        # end of long names.
        levels = [f"{i:02d}".ljust(100, "x") for i in range(90)]
        deep = "/".join(["a"] + levels)
        members = []
        want = chain_view("", ["a"] + levels, {})
        for d in range(80):
            sub = f"{deep}/s{d:02d}"
            members.append(dirm(sub))
            want[sub] = "dir"
            for i in range(20):
                content = pattern_bytes(100 + 7 * i + d, 1000 * d + i)
                members.append(reg(f"{sub}/f{i:02d}", content))
                want[f"{sub}/f{i:02d}"] = digest(content)
        data = tar_bytes(members)
        # 12 leaves room for one lane.
        for limit in (24, 16, 12):
            with self.subTest(limit=limit):
                for (status, err, got), cpus in zip(self.extract_both(data, limit),
                                                    ("one", "all")):
                    self.assertEqual((status, err), (0, b""), cpus)
                    self.assertEqual(got, want, cpus)


if __name__ == "__main__":
    unittest.main()
