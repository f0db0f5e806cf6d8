"""Helpers shared by the end-to-end tests: running the built binary, temporary
directories, reading diagnostics, raw archive parsing and tree snapshots."""

import atexit
import ctypes
import datetime
import hashlib
import os
import re
import select
import shutil
import stat
import struct
import subprocess
import tempfile
import threading
import unittest

CAIRN = os.environ.get("CAIRN", "")

IS_ROOT = os.geteuid() == 0

# The unprivileged identity used when the tests run as root.
NOBODY_UID = 65534
NOBODY_GID = 65534

# One diagnostic: the time stamp, a blank, the message and one line feed.
DIAG_RE = re.compile(rb"\A(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) ([^\n]*)\n\Z")

BLOCK = 512


def env_utc():
    env = dict(os.environ)
    env["TZ"] = "UTC"
    return env


_shared_binary = None


def binary_for_unprivileged():
    """A copy of the binary that any user can execute: the build tree may sit
    under a directory the unprivileged user cannot enter."""
    global _shared_binary
    if _shared_binary is None:
        d = tempfile.mkdtemp(prefix="cairn-bin-")
        atexit.register(shutil.rmtree, d, True)
        os.chmod(d, 0o755)
        _shared_binary = os.path.join(d, "cairn")
        shutil.copy2(CAIRN, _shared_binary)
        os.chmod(_shared_binary, 0o755)
    return _shared_binary


# A uid no other test runs as: a per-user limit set for it (RLIMIT_NPROC)
# counts only the processes of the test that set it, however many tests run
# at once as nobody.
LONE_UID = 65533


def unprivileged_prefix(uid=NOBODY_UID):
    """Command prefix that drops to an unprivileged user (nobody, or `uid`
    and nobody's group) when running as root."""
    if not IS_ROOT:
        return []
    if shutil.which("setpriv") is not None:
        return ["setpriv", f"--reuid={uid}", f"--regid={NOBODY_GID}", "--clear-groups", "--"]
    if uid == NOBODY_UID and shutil.which("runuser") is not None:
        return ["runuser", "-u", "nobody", "--"]
    raise unittest.SkipTest("neither setpriv nor runuser to drop root")


def cairn_command(args, unprivileged=False, cpus=None):
    """The command line that runs the binary with `args`: as the unprivileged
    user when `unprivileged` and root (as that uid when it is a number), on
    the CPU list `cpus` when given."""
    if not CAIRN:
        raise unittest.SkipTest("CAIRN is not set")
    if unprivileged and IS_ROOT:
        uid = NOBODY_UID if unprivileged is True else unprivileged
        cmd = unprivileged_prefix(uid) + [binary_for_unprivileged()] + list(args)
    else:
        cmd = [CAIRN] + list(args)
    if cpus is not None:
        cmd = ["taskset", "-c", cpus] + cmd
    return cmd


def all_cpus():
    """The CPU list for taskset that lets the tool use every CPU it may."""
    return ",".join(str(c) for c in sorted(os.sched_getaffinity(0)))


def run_cairn(args, cwd=None, unprivileged=False, preexec_fn=None, timeout=60, stdin=None,
              pwd=None, cpus=None):
    """Runs the binary with TZ=UTC; returns the CompletedProcess (bytes).

    stdin: bytes to pipe in, an open file to read from, or None for none.
    pwd: the PWD the binary sees; by default the absolute cwd, as a shell
    sets it (the inherited PWD when no cwd is given).
    cpus: a CPU list for taskset ("0": the tool works alone), or None."""
    cmd = cairn_command(args, unprivileged, cpus)
    env = env_utc()
    if pwd is None and cwd is not None:
        pwd = os.path.abspath(cwd)
    if pwd is not None:
        env["PWD"] = pwd
    if isinstance(stdin, (bytes, bytearray)):
        feed = {"input": bytes(stdin)}
    else:
        feed = {"stdin": subprocess.DEVNULL if stdin is None else stdin}
    return subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, preexec_fn=preexec_fn,
                          timeout=timeout, **feed)


def fanotify_events(fan_fd, stop_fd):
    """Yields (descriptor, pid) for each fanotify permission event read from
    fan_fd, until stop_fd is readable. The caller answers each event and
    closes its descriptor."""
    while True:
        readable, _, _ = select.select([fan_fd, stop_fd], [], [])
        if stop_fd in readable:
            return
        data = os.read(fan_fd, 4096)
        at = 0
        while at + 24 <= len(data):
            length, _, _, _, _, fd, pid = struct.unpack_from("<IBBHQii", data, at)
            at += length
            if fd >= 0:
                yield fd, pid


class FanotifyGate:
    """A fanotify group of this process (permission events, root only) that
    answers each event on a thread of its own with what `verdict(fd, pid)`
    returns, FAN_ALLOW should it raise; `mark` adds what it watches.
    `init_flags` are added to fanotify_init's (FAN_REPORT_TID: `pid` is the
    thread's id). A system without fanotify skips the test."""

    FAN_CLASS_CONTENT, FAN_CLOEXEC, FAN_MARK_ADD = 0x4, 0x1, 0x1
    FAN_ALLOW, FAN_DENY = 0x1, 0x2

    def __init__(self, init_flags=0):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64,
                                            ctypes.c_int, ctypes.c_char_p]
        self.fd = self.libc.fanotify_init(self.FAN_CLASS_CONTENT | self.FAN_CLOEXEC | init_flags,
                                          os.O_RDONLY)
        if self.fd < 0:
            raise unittest.SkipTest("fanotify is not available here")
        self.stop_r, self.stop_w = os.pipe()
        self.thread = threading.Thread(target=self.answer, daemon=True)
        self.thread.start()

    def mark(self, path, mask):
        if self.libc.fanotify_mark(self.fd, self.FAN_MARK_ADD, mask, -100,
                                   os.fsencode(path)) != 0:
            raise OSError(ctypes.get_errno(), "fanotify_mark")

    def verdict(self, fd, pid):
        return self.FAN_ALLOW

    def answer(self):
        for fd, pid in fanotify_events(self.fd, self.stop_r):
            verdict = self.FAN_ALLOW
            try:
                verdict = self.verdict(fd, pid)
            finally:
                os.write(self.fd, struct.pack("<iI", fd, verdict))
                os.close(fd)

    def close(self):
        os.write(self.stop_w, b"x")
        self.thread.join()
        for fd in (self.fd, self.stop_r, self.stop_w):
            os.close(fd)


class ReadGate(FanotifyGate):
    """Holds the `at`-th read of the file `path`, whoever reads it, until
    `held(pid)` has run; every other read goes through at once."""

    FAN_ACCESS_PERM = 0x20000

    def __init__(self, path, at, held):
        self.at, self.held, self.reads = at, held, 0
        super().__init__()
        try:
            self.mark(path, self.FAN_ACCESS_PERM)
        except OSError:
            self.close()
            raise

    def verdict(self, fd, pid):
        self.reads += 1
        if self.reads == self.at:
            self.held(pid)
        return self.FAN_ALLOW


def run_tool(args, cwd=None):
    """Runs a peer tool (GNU tar and the like) with TZ=UTC; fails on exit != 0."""
    return subprocess.run(list(args), cwd=cwd, env=env_utc(), stdin=subprocess.DEVNULL,
                          capture_output=True, check=True, timeout=60)


def to_bytes(s):
    return s if isinstance(s, bytes) else os.fsencode(s)


class TempDirCase(unittest.TestCase):
    """A test case with a fresh temporary directory in self.tmp."""

    def setUp(self):
        super().setUp()
        self.tmp = make_temp_dir()
        self.addCleanup(remove_tree, self.tmp)


def make_temp_dir():
    d = os.path.realpath(tempfile.mkdtemp(prefix="cairn-e2e-"))
    # Let an unprivileged user reach into it; what it may change is set per file.
    os.chmod(d, 0o755)
    return d


def remove_tree(path):
    # Tests leave directories without permission bits; walking top-down opens
    # each one up before it is entered.
    for dirpath, dirnames, _ in os.walk(path):
        for d in dirnames:
            p = os.path.join(dirpath, d)
            if not os.path.islink(p):
                try:
                    os.chmod(p, 0o700)
                except OSError:
                    pass
    shutil.rmtree(path)


def diagnostic_message(test, proc):
    """Asserts the run failed with exactly one diagnostic line and nothing on
    standard output; returns the message bytes."""
    test.assertEqual(proc.stdout, b"", "nothing may go to standard output")
    test.assertEqual(proc.returncode, 1, f"stderr: {proc.stderr!r}")
    m = DIAG_RE.match(proc.stderr)
    test.assertIsNotNone(m, f"not one diagnostic line: {proc.stderr!r}")
    stamp = datetime.datetime.strptime(m.group(1).decode(), "%Y/%m/%d %H:%M:%S")
    now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    test.assertLess(abs((now - stamp).total_seconds()), 120,
                    f"time stamp {m.group(1)!r} is not the UTC time")
    return m.group(2)


def assert_fails_with(test, proc, message):
    test.assertEqual(diagnostic_message(test, proc), to_bytes(message))


def assert_succeeds(test, proc):
    test.assertEqual((proc.returncode, proc.stdout, proc.stderr), (0, b"", b""))


# ---- raw archive parsing -------------------------------------------------

def cstr(field):
    end = field.find(b"\0")
    return field if end < 0 else field[:end]


def header_number(field):
    """A numeric header field: octal digits, or base-256 when the first
    byte's top bit is set."""
    if field and field[0] & 0x80:
        # base-256: big-endian, the first byte's top bit marks it
        return int.from_bytes(bytes([field[0] & 0x7F]) + field[1:], "big")
    digits = cstr(field).strip(b" ")
    return int(digits, 8) if digits else 0


def checksum_ok(block):
    want = header_number(block[148:156])
    return want == sum(block[:148]) + 8 * 32 + sum(block[156:])


def parse_header(block):
    return {
        "name": cstr(block[0:100]),
        "mode": header_number(block[100:108]),
        "uid": header_number(block[108:116]),
        "gid": header_number(block[116:124]),
        "size": header_number(block[124:136]),
        "mtime": header_number(block[136:148]),
        "chksum": block[148:156],
        "chksum_ok": checksum_ok(block),
        "typeflag": block[156:157],
        "linkname": cstr(block[157:257]),
        "magic": block[257:263],
        "version": block[263:265],
        "uname": cstr(block[265:297]),
        "gname": cstr(block[297:329]),
        "devmajor": header_number(block[329:337]),
        "devminor": header_number(block[337:345]),
        "prefix": cstr(block[345:500]),
    }


class RawArchive:
    """The members of an archive as its bytes hold them.

    members: header dicts in archive order, each with the offset of its
    header block ("header_at"), the offset and bytes of its content, and where
    its padding ends ("padded_end"); an old GNU sparse header's extension
    blocks lie between its header and its content. end: where the members
    end. marker: the members are followed by exactly two zero blocks and
    nothing else. cut: the bytes end inside a member. padding_zero: every
    padding byte present is zero."""

    def __init__(self, data):
        self.data = data
        self.members = []
        self.marker = False
        self.cut = False
        self.padding_zero = True
        off = 0
        while off < len(data):
            block = data[off:off + BLOCK]
            if len(block) < BLOCK:
                self.cut = True
                break
            if block == bytes(BLOCK):
                self.marker = data[off:] == bytes(2 * BLOCK)
                break
            h = parse_header(block)
            h["header_at"] = off
            off += BLOCK
            # Old GNU sparse extension blocks follow while the flag says so:
            # the header's at 482, each extension block's at 504.
            more = h["typeflag"] == b"S" and block[482] != 0
            while more and off + BLOCK <= len(data):
                more = data[off + 504] != 0
                off += BLOCK
            size = h["size"]
            padded = (size + BLOCK - 1) // BLOCK * BLOCK
            h["offset"] = off
            h["content"] = data[off:off + size]
            h["padded_end"] = off + padded
            if any(data[off + size:off + padded]):
                self.padding_zero = False
            self.members.append(h)
            if more or off + padded > len(data):
                self.cut = True
                break
            off += padded
        self.end = off

    def names(self):
        return [m["name"] for m in self.members]


def read_raw(path):
    with open(path, "rb") as f:
        return RawArchive(f.read())


# ---- trees -----------------------------------------------------------------

def snapshot(root, owners=True, as_bytes=False):
    """Everything about a tree that an archive round trip should keep, keyed by
    the path relative to root ("." for root itself): kind, and owner when
    `owners`; for a symbolic link its target (link times and modes are not
    restored by extractors); for the rest mode and whole-second mtime, for a
    regular file its size and SHA-256, for a device its numbers. Walked
    through directory descriptors, so paths beyond PATH_MAX are fine. Paths
    and targets are str (undecodable bytes escaped as os.fsdecode does), or
    bytes with `as_bytes`."""
    conv = (lambda b: b) if as_bytes else os.fsdecode

    def describe(st, read_link, open_file):
        kind = stat.S_IFMT(st.st_mode)
        rec = {"kind": stat.filemode(st.st_mode)[0]}
        if owners:
            rec["owner"] = (st.st_uid, st.st_gid)
        if kind == stat.S_IFLNK:
            rec["target"] = conv(read_link())
            return rec
        rec["mode"] = oct(stat.S_IMODE(st.st_mode))
        rec["mtime"] = int(st.st_mtime)
        if kind == stat.S_IFREG:
            h = hashlib.sha256()
            with open_file() as f:
                for chunk in iter(lambda: f.read(1 << 20), b""):
                    h.update(chunk)
            rec["size"] = st.st_size
            rec["sha256"] = h.hexdigest()
        if kind in (stat.S_IFCHR, stat.S_IFBLK):
            rec["rdev"] = (os.major(st.st_rdev), os.minor(st.st_rdev))
        return rec

    root = os.fsencode(root)
    out = {conv(b"."): describe(os.lstat(root), None, lambda: open(root, "rb"))}
    for dirpath, dirnames, filenames, dirfd in os.fwalk(root):
        rel = dirpath[len(root) + 1:]
        for n in sorted(dirnames + filenames):
            st = os.stat(n, dir_fd=dirfd, follow_symlinks=False)
            out[conv(rel + b"/" + n if rel else n)] = describe(
                st, lambda n=n: os.readlink(n, dir_fd=dirfd),
                lambda n=n: os.fdopen(os.open(n, os.O_RDONLY, dir_fd=dirfd), "rb"))
    return out


def dirs_and_files(root):
    """What two extractions of one archive are compared by: relative path ->
    "dir", a regular file's bytes, or for anything else its file type
    (stat.S_IFMT); and the set of regular files with more than one link."""
    out, linked = {}, set()
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames + filenames:
            p = os.path.join(dirpath, n)
            st = os.lstat(p)
            rel = os.path.relpath(p, root)
            if stat.S_ISDIR(st.st_mode):
                out[rel] = "dir"
            elif stat.S_ISREG(st.st_mode):
                with open(p, "rb") as f:
                    out[rel] = f.read()
                if st.st_nlink > 1:
                    linked.add(rel)
            else:
                out[rel] = stat.S_IFMT(st.st_mode)
    return out, linked


# ---- archives a failed creation leaves ------------------------------------

PREVIOUS_ARCHIVE = b"the previous archive, which a failed run must leave as it is\n"


def in_place_archive(parent, name="out.tar"):
    """The path of an archive that cairn, run with run_cairn(unprivileged=
    True), writes in place: the file is there and that user may write it, in
    a directory of its own under `parent` where it may create nothing, so no
    temporary can be made beside it. A failure then leaves the bytes written
    so far. remove_tree opens the directory up again."""
    d = os.path.join(parent, "in-place")
    os.makedirs(d, exist_ok=True)
    os.chmod(d, 0o755)
    path = os.path.join(d, name)
    write_file(path, b"", 0o666)
    os.chmod(d, 0o555)
    return path


def failing_outputs(parent, name="out.tar"):
    """The two ways a failed creation can leave its archive, as (label, path,
    run_cairn keywords): "replacing" a previous archive `parent`/`name`
    (holding PREVIOUS_ARCHIVE), which the run writes as a temporary and so
    leaves as it was; and "in place" (in_place_archive), where the archive
    holds what was written before the failure."""
    replaced = os.path.join(parent, name)
    write_file(replaced, PREVIOUS_ARCHIVE)
    return [("replacing", replaced, {}),
            ("in place", in_place_archive(parent, name), {"unprivileged": True})]


def assert_previous_kept(test, path, listing=None):
    """The previous archive at `path` is there byte for byte, and its
    directory holds what `listing` (a sorted os.listdir) says: no temporary."""
    with open(path, "rb") as f:
        test.assertEqual(f.read(), PREVIOUS_ARCHIVE, "the previous archive changed")
    if listing is not None:
        test.assertEqual(sorted(os.listdir(os.path.dirname(path))), listing,
                         "something new is left beside the archive")


def send_rest(stdin, data):
    """Writes the rest of a piped archive and closes the pipe. A run that
    stopped at a member reads no further: what it left unread is dropped."""
    try:
        stdin.write(data)
    except BrokenPipeError:
        pass
    try:
        stdin.close()
    except BrokenPipeError:
        pass


def write_file(path, data, mode=None, mtime=None):
    with open(path, "wb") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)
    if mtime is not None:
        os.utime(path, (mtime, mtime))


def pattern_bytes(n, seed=0):
    """n bytes that differ from block to block, none of them all zero."""
    out = bytearray()
    i = 0
    while len(out) < n:
        out += hashlib.sha256(f"{seed}:{i}".encode()).digest()
        i += 1
    return bytes(out[:n])
