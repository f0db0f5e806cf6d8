"""Hard link members against a mover in the tree, and the copies made for
links to files that were there before the run.

A real hard link links only the file the run made at the source's name,
whatever another user puts there meanwhile: a symbolic link, a file of
their own, a file made anew where the run's was, a FIFO or a directory. A
copy is the extracting user's alone (the owner's bits, no ACL inherited
from its directory), and all copies of a run together write no more than
the archive has supplied so far.

Each case runs alone on one CPU (taskset -c 0) and on every CPU, as root
and, where the user matters, as an unprivileged one; the mover is another
spare uid. The mover acts between members, once cairn waits on the pipe it
reads the archive from, so each case knows what was at the name; one case
also swaps in a loop while cairn links, where every outcome must keep the
rule whatever the interleaving."""

import errno
import os
import shutil
import stat
import subprocess
import sys
import unittest

from e2e_util import (IS_ROOT, NOBODY_GID, NOBODY_UID, RawArchive, TempDirCase,
                      assert_fails_with, assert_succeeds, cairn_command, env_utc,
                      pattern_bytes, run_cairn, write_file)
from e2e_parallel import ALONE, WARM_UP, all_cpus, hardlink, reg, tar_bytes
from e2e_threads import asleep, wait_until

# The mover: a spare uid with no account, who may write the source's directory.
MOVER_UID = 61234
MOVER_GID = 61234
# A group named by a default ACL, that no one involved belongs to.
ACL_GID = 61236

MADE = b"content the run made\n"
MOVERS = b"the mover's own file\n"
COPY_REFUSED = "copying its link source would write more than the archive has supplied"


def users():
    """False: the running user; True: an unprivileged one, when running as
    root."""
    return [False, True] if IS_ROOT else [False]


def read(path):
    with open(path, "rb") as f:
        return f.read()


def chown_mover(path):
    os.chown(path, MOVER_UID, MOVER_GID, follow_symlinks=False)


def members_of(data):
    """The archive's bytes cut at each member: a list of (name, bytes), the
    end-of-archive blocks left out."""
    raw = RawArchive(data)
    return [(m["name"].decode(), data[m["header_at"]:m["padded_end"]]) for m in raw.members]


class Piped:
    """cairn extracting `-xf -` from a pipe in `root`, fed a member at a
    time: feed() writes members and returns once cairn has made the last
    one (`made` exists) and waits for more, every thread asleep."""

    def __init__(self, test, root, cpus, unprivileged):
        self.test = test
        self.proc = subprocess.Popen(cairn_command(["-xf", "-"], unprivileged, cpus), cwd=root,
                                     env=dict(env_utc(), PWD=root), stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     preexec_fn=lambda: os.umask(0o022))
        test.addCleanup(self.proc.stderr.close)
        test.addCleanup(lambda: self.proc.poll() is None and (self.proc.kill(), self.proc.wait()))

    def write(self, data):
        try:
            self.proc.stdin.write(data)
            self.proc.stdin.flush()
        except BrokenPipeError:
            pass  # cairn stopped: finish() tells why

    def feed(self, data, made):
        self.write(data)
        wait_until(self.test, self.proc, lambda: os.path.lexists(made) and asleep(self.proc.pid),
                   f"cairn made {made} and waited for more")

    def finish(self):
        self.write(bytes(1024))
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        err = self.proc.stderr.read()
        self.proc.wait(timeout=60)
        return self.proc.returncode, err


def extraction_dirs(base, unprivileged):
    """The extraction root (the extracting user's), root/shared (the
    mover's, which the extracting user may write too), root/private (the
    extracting user's, 0700: where the link members go) and outside
    (root's)."""
    root = os.path.join(base, "root")
    shared = os.path.join(root, "shared")
    private = os.path.join(root, "private")
    outside = os.path.join(base, "outside")
    for d in (root, shared, private, outside):
        os.makedirs(d)
    os.chmod(private, 0o700)
    if unprivileged:
        for d in (root, private):
            os.chown(d, NOBODY_UID, NOBODY_GID)
    chown_mover(shared)
    os.chmod(shared, 0o777)
    return root, shared, outside


@unittest.skipUnless(IS_ROOT, "needs root to act as another user")
class SourceSwapped(TempDirCase):
    """Between link members to shared/src, the mover puts something else at
    that name, or puts the run's own file back. Only the file the run made
    there is linked; a file of the mover's is copied into a file of the
    extracting user's; anything else gives the member its own content,
    none."""

    def extract(self, cpus, unprivileged):
        base = os.path.join(self.tmp, f"{cpus.replace(',', '_')[:20]}-{int(unprivileged)}")
        root, shared, outside = extraction_dirs(base, unprivileged)
        src, again = os.path.join(shared, "src"), os.path.join(shared, "again")
        ours = os.path.join(shared, ".ours")
        theirs = os.path.join(outside, "theirs")
        write_file(theirs, MOVERS, 0o666)
        chown_mover(theirs)
        mover_inodes = {os.lstat(theirs).st_ino}

        def movers_file(path):
            tmp = os.path.join(shared, ".new")
            write_file(tmp, MOVERS, 0o666)
            chown_mover(tmp)
            mover_inodes.add(os.lstat(tmp).st_ino)
            os.rename(tmp, path)

        def movers_symlink():
            os.rename(src, ours)
            os.symlink(theirs, src)
            chown_mover(src)

        gone = []

        def put_aside(path):
            # Kept, so that no inode of the mover's is freed and given to a
            # file the run makes.
            gone.append(os.path.join(shared, f".gone{len(gone)}"))
            os.rename(path, gone[-1])

        def ours_back():
            put_aside(src)
            os.rename(ours, src)

        def movers_fifo():
            os.rename(src, ours)
            os.mkfifo(src)
            chown_mover(src)

        def movers_directory():
            put_aside(src)
            os.mkdir(src)
            chown_mover(src)

        def made_anew():
            # The run's file goes, and the mover's takes its name: the kernel
            # may well give it the inode just freed.
            os.unlink(again)
            movers_file(again)

        # (link member, its source, what the mover does just before it)
        steps = [
            ("l-made", "src", None),
            ("l-symlink", "src", movers_symlink),
            ("l-back", "src", ours_back),
            ("l-their-file", "src", lambda: (os.rename(src, ours), movers_file(src))),
            ("l-back-again", "src", ours_back),
            ("l-fifo", "src", movers_fifo),
            ("l-directory", "src", lambda: (ours_back(), movers_directory())),
            ("l-made-anew", "again", made_anew),
        ]
        data = tar_bytes(WARM_UP + [reg("shared/src", MADE), reg("shared/again", MADE)] +
                         [hardlink(f"private/{name}", f"shared/{source}")
                          for name, source, _ in steps])
        pieces = members_of(data)
        first = len(WARM_UP) + 2
        cairn = Piped(self, root, cpus, unprivileged)
        private = os.path.join(root, "private")
        cairn.feed(b"".join(b for _, b in pieces[:first + 1]), os.path.join(private, "l-made"))
        made_ino = os.lstat(src).st_ino
        for (name, _, act), (_, piece) in zip(steps[1:], pieces[first + 1:]):
            act()
            cairn.feed(piece, os.path.join(private, name))
        self.assertEqual(cairn.finish(), (0, b""))

        owner = NOBODY_UID if unprivileged else 0
        outcome = {}
        for name, _, _ in steps:
            st = os.lstat(os.path.join(private, name))
            self.assertTrue(stat.S_ISREG(st.st_mode), f"{name} is not a regular file")
            self.assertNotIn(st.st_ino, mover_inodes, f"{name} is a link to the mover's file")
            self.assertEqual(st.st_uid, owner, name)
            if st.st_ino == made_ino:
                outcome[name] = "the made file"
            else:
                outcome[name] = (read(os.path.join(private, name)), oct(st.st_mode & 0o777))
        self.assertEqual(read(theirs), MOVERS)
        self.assertEqual(os.lstat(theirs).st_nlink, 1)
        return outcome

    def test_only_the_file_the_run_made_is_linked(self):
        for unprivileged in users():
            runs = [self.extract(cpus, unprivileged) for cpus in (ALONE, all_cpus())]
            with self.subTest(unprivileged=unprivileged):
                self.assertEqual(runs[0], runs[1])
                self.assertEqual(runs[0], {
                    "l-made": "the made file",
                    "l-symlink": (b"", "0o644"),
                    "l-back": "the made file",
                    # The copy keeps only the owner's bits of 0644 & 0666.
                    "l-their-file": (MOVERS, "0o600"),
                    "l-back-again": "the made file",
                    "l-fifo": (b"", "0o644"),
                    "l-directory": (b"", "0o644"),
                    "l-made-anew": (MOVERS, "0o600"),
                })


MOVER_LOOP = r"""
import os, sys
shared, mine, outside = sys.argv[1:]
src = os.path.join(shared, "src")
for i in range(10 ** 9):
    tmp = os.path.join(shared, ".s")
    os.symlink(outside, tmp)
    os.rename(tmp, src)
    if i == 0:
        os.write(1, b"swapping\n")
    tmp = os.path.join(shared, ".f")
    os.link(mine, tmp)
    os.rename(tmp, src)
"""


@unittest.skipUnless(IS_ROOT, "needs root to act as another user")
class SwapLoop(TempDirCase):
    """The fault as it was found: the mover swaps a symbolic link and a file
    of their own in at the source's name in a loop while cairn extracts
    1,500 link members to it. Whatever the interleaving, no member may
    become a symbolic link or a link to the mover's file, and none may be
    the mover's."""

    LINKS = 1500

    def extract(self, cpus, unprivileged):
        base = os.path.join(self.tmp, f"{cpus.replace(',', '_')[:20]}-{int(unprivileged)}")
        root, shared, outside = extraction_dirs(base, unprivileged)
        mine = os.path.join(shared, ".mine")
        write_file(mine, MOVERS, 0o666)
        chown_mover(mine)
        target = os.path.join(outside, "theirs")
        write_file(target, MOVERS, 0o666)
        chown_mover(target)
        links = [f"private/l{i:04d}" for i in range(self.LINKS)]
        pieces = members_of(tar_bytes(WARM_UP + [reg("shared/src", MADE)] +
                                      [hardlink(n, "shared/src") for n in links]))
        first = len(WARM_UP) + 1
        cairn = Piped(self, root, cpus, unprivileged)
        cairn.feed(b"".join(b for _, b in pieces[:first]), os.path.join(shared, "src"))
        made_ino = os.lstat(os.path.join(shared, "src")).st_ino
        mover = subprocess.Popen(
            ["setpriv", f"--reuid={MOVER_UID}", f"--regid={MOVER_GID}", "--clear-groups", "--",
             sys.executable, "-c", MOVER_LOOP, shared, mine, target],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: mover.poll() is None and (mover.kill(), mover.wait()))
        self.addCleanup(mover.stdout.close)
        self.addCleanup(mover.stderr.close)
        if mover.stdout.readline() != b"swapping\n":
            mover.wait()
            self.fail(f"the mover did not start: {mover.stderr.read()!r}")
        cairn.write(b"".join(b for _, b in pieces[first:]))
        self.assertEqual(cairn.finish(), (0, b""))
        if mover.poll() is not None:
            self.fail(f"the mover stopped: {mover.stderr.read()!r}")
        mover.kill()
        mover.wait()

        owner = NOBODY_UID if unprivileged else 0
        movers = os.lstat(mine).st_ino
        kinds = {}
        for n in links:
            p = os.path.join(root, n)
            st = os.lstat(p)
            if stat.S_ISLNK(st.st_mode):
                kind = "a symbolic link"
            elif not stat.S_ISREG(st.st_mode):
                kind = "neither a file nor a link"
            elif st.st_ino == movers:
                kind = "the mover's file"
            elif st.st_uid != owner:
                kind = "someone else's"
            elif st.st_ino == made_ino:
                kind = "linked"
            elif read(p) == b"":
                kind = "empty"
            elif read(p) != MOVERS:
                kind = "other content"
            elif st.st_mode & 0o077:
                kind = "a copy open to others"
            else:
                kind = "copied"
            kinds[kind] = kinds.get(kind, 0) + 1
        self.assertEqual(read(mine), MOVERS)
        return kinds

    def test_no_link_member_becomes_the_movers(self):
        for unprivileged in users():
            for cpus in (ALONE, all_cpus()):
                with self.subTest(unprivileged=unprivileged, cpus=cpus):
                    kinds = self.extract(cpus, unprivileged)
                    self.assertEqual(sum(kinds.values()), self.LINKS)
                    self.assertLessEqual(set(kinds), {"linked", "copied", "empty"}, kinds)


def acl_entries(path):
    """The access ACL's entries (getfacl -n, without the header)."""
    out = subprocess.run(["getfacl", "--omit-header", "--numeric", "--absolute-names", path],
                         capture_output=True, check=True).stdout.decode()
    return [line.split("#")[0].strip() for line in out.splitlines() if line.strip()]


def access_acl(path):
    """The raw access ACL, or None when the file has none."""
    try:
        return os.getxattr(path, "system.posix_acl_access", follow_symlinks=False)
    except OSError as e:
        if e.errno == errno.ENODATA:
            return None
        raise


@unittest.skipUnless(IS_ROOT, "needs root to give the files their owners")
class CopyOfAFileThatWasThere(TempDirCase):
    """A hard link member to a 0640 file that was there before the run, into
    a directory whose default ACL gives group G read access: the copy keeps
    only the owner's bits, and the access ACL it inherited goes before
    anything is written, so no member of G can read it. A file member made
    there keeps its inherited ACL, as for any new file."""

    def extract(self, cpus, unprivileged):
        base = os.path.join(self.tmp, f"{cpus.replace(',', '_')[:20]}-{int(unprivileged)}")
        root = os.path.join(base, "root")
        shared = os.path.join(root, "shared")
        os.makedirs(shared)
        secret = os.path.join(root, "secret")
        write_file(secret, b"the owner's only\n", 0o640)
        owner = NOBODY_UID if unprivileged else 0
        for p in (root, shared, secret):
            os.chown(p, owner, NOBODY_GID if unprivileged else 0)
        subprocess.run(["setfacl", "-m", f"g:{ACL_GID}:rx", shared], check=True)
        subprocess.run(["setfacl", "-d", "-m", f"g:{ACL_GID}:r", shared], check=True)
        archive = os.path.join(base, "a.tar")
        write_file(archive, tar_bytes(WARM_UP + [reg("shared/plain", b"plain"),
                                                 hardlink("shared/leak", "secret")]))
        assert_succeeds(self, run_cairn(["-xf", archive], cwd=root, unprivileged=unprivileged,
                                        cpus=cpus))
        leak, plain = os.path.join(shared, "leak"), os.path.join(shared, "plain")
        # The default ACL does reach new files here.
        self.assertIn(f"group:{ACL_GID}:r--", acl_entries(plain))
        st = os.lstat(leak)
        self.assertNotEqual(st.st_ino, os.lstat(secret).st_ino)
        return (read(leak), oct(st.st_mode & 0o7777), st.st_uid, access_acl(leak),
                [e for e in acl_entries(leak) if str(ACL_GID) in e])

    def test_the_copy_is_the_owners_alone(self):
        if shutil.which("setfacl") is None:
            self.skipTest("setfacl (Debian's acl) is not installed")
        for unprivileged in users():
            with self.subTest(unprivileged=unprivileged):
                runs = [self.extract(cpus, unprivileged) for cpus in (ALONE, all_cpus())]
                self.assertEqual(runs[0], runs[1])
                self.assertEqual(runs[0], (b"the owner's only\n", "0o600",
                                           NOBODY_UID if unprivileged else 0, None, []))


class CopiesBounded(TempDirCase):
    """All copies of one run together write at most as many bytes as the
    archive has supplied by their member's header: past that the member
    fails, naming itself, and its copy is not left."""

    def setUp(self):
        super().setUp()
        self.count = 0

    def run_case(self, cpus, unprivileged, source, members):
        """Extracts tar_bytes(members) into a fresh root holding `source`
        (a function making it at the path given). Returns the process, the
        archive's size and the root."""
        self.count += 1
        root = os.path.join(self.tmp, f"run{self.count}")
        os.makedirs(root)
        source(os.path.join(root, "big"))
        if unprivileged:
            for p in (root, os.path.join(root, "big")):
                os.chown(p, NOBODY_UID, NOBODY_GID)
        data = tar_bytes(members)
        archive = os.path.join(self.tmp, f"a{self.count}.tar")
        write_file(archive, data)
        proc = run_cairn(["-xf", archive], cwd=root, unprivileged=unprivileged, cpus=cpus)
        return proc, len(data), root

    def copies(self, root):
        """name -> (size, bytes on disk) of every copy made."""
        out = {}
        for n in sorted(os.listdir(root)):
            if n.startswith("l"):
                st = os.lstat(os.path.join(root, n))
                out[n] = (st.st_size, st.st_blocks * 512)
        return out

    def test_sixty_four_links_to_a_16_mib_file(self):
        """The archive is some 200 KiB (the warm-up files, then 64 links):
        the first copy would write 16 MiB."""
        links = [hardlink(f"l{i:02d}", "big") for i in range(64)]
        for unprivileged in users():
            runs = []
            for cpus in (ALONE, all_cpus()):
                with self.subTest(unprivileged=unprivileged, cpus=cpus):
                    proc, size, root = self.run_case(
                        cpus, unprivileged,
                        lambda p: write_file(p, pattern_bytes(16 << 20), 0o644),
                        WARM_UP + links)
                    assert_fails_with(self, proc, f"refusing archive member l00: {COPY_REFUSED}")
                    copies = self.copies(root)
                    self.assertLessEqual(sum(disk for _, disk in copies.values()), size)
                    runs.append(copies)
            if len(runs) == 2:  # else a run's failure is reported already
                self.assertEqual(runs[0], runs[1])
                self.assertEqual(runs[0], {})

    def test_what_the_archive_supplied_bounds_the_copies(self):
        # A 100,000-byte member first, then 512-byte link headers: the
        # archive has supplied about 101,000 + 512 k bytes by link k, and
        # copies of 10,000 bytes each fit up to the tenth (k = 9), whether
        # or not the header of k itself is counted.
        payload = reg("payload", pattern_bytes(100000, 7))
        ten_k = lambda p: write_file(p, pattern_bytes(10000, 8), 0o640)  # noqa: E731

        def holes(p):
            write_file(p, b"")
            os.truncate(p, 1 << 20)

        cases = [
            ("the eleventh copy", ten_k, 20, "l10"),
            ("ten copies", ten_k, 10, None),
            # Holes are not written: a source of holes alone costs nothing.
            ("a source of holes", holes, 64, None),
        ]
        for label, source, count, failing in cases:
            links = [hardlink(f"l{i:02d}", "big") for i in range(count)]
            for unprivileged in users():
                runs = []
                for cpus in (ALONE, all_cpus()):
                    with self.subTest(label, unprivileged=unprivileged, cpus=cpus):
                        proc, size, root = self.run_case(cpus, unprivileged, source,
                                                         [payload] + links)
                        if failing is None:
                            assert_succeeds(self, proc)
                        else:
                            assert_fails_with(
                                self, proc, f"refusing archive member {failing}: {COPY_REFUSED}")
                        copies = self.copies(root)
                        big = read(os.path.join(root, "big"))
                        for n in copies:
                            self.assertEqual(read(os.path.join(root, n)), big, n)
                        runs.append(copies)
                if len(runs) < 2:
                    continue  # a run's failure is reported already
                with self.subTest(label, unprivileged=unprivileged):
                    self.assertEqual(runs[0], runs[1])
                    made = count if failing is None else int(failing[1:])
                    self.assertEqual(sorted(runs[0]), [f"l{i:02d}" for i in range(made)])


if __name__ == "__main__":
    unittest.main()
