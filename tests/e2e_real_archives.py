"""End-to-end tests of archives as other tools write them beyond plain
members: GNU tar's incremental dumps (level 0 and level 1, 'D' directories,
times where ustar keeps its prefix), global headers of GNU tar and of
`git archive`, GNU volume labels and bsdtar's v7 directories. Each archive
is extracted by `cairn -xf` and by GNU tar, and the two trees must hold the
same directories and the same regular files, byte for byte. A GNU
multi-volume continuation, which GNU tar reads only after the volume before
it, is refused."""

import os
import shutil
import subprocess
import unittest

from e2e_util import (BLOCK, CAIRN, TempDirCase, assert_fails_with, assert_succeeds,
                      dirs_and_files, env_utc, pattern_bytes, run_cairn, run_tool, write_file)

GNU_MAGIC = b"ustar  \0"


def tree(root):
    """Relative path -> "dir" or the file's bytes; anything else fails."""
    out, _ = dirs_and_files(root)
    for rel, got in out.items():
        if isinstance(got, int):
            raise AssertionError("neither file nor directory: " + rel)
    return out


def headers(path):
    """(name, typeflag, block) of every header block, walking sizes."""
    with open(path, "rb") as f:
        data = f.read()
    out = []
    off = 0
    while off + BLOCK <= len(data):
        block = data[off:off + BLOCK]
        if not any(block):
            break
        size = int(block[124:136].strip(b"\0 ") or b"0", 8)
        out.append((block[:100].rstrip(b"\0"), block[156:157], block))
        off += BLOCK + (size + BLOCK - 1) // BLOCK * BLOCK
    return out


class RealArchives(TempDirCase):
    def setUp(self):
        super().setUp()
        os.umask(0o022)
        self.src = os.path.join(self.tmp, "src")
        os.makedirs(os.path.join(self.src, "d", "deeper"))
        os.makedirs(os.path.join(self.src, "empty"))
        for rel, size in [("top", 5), ("d/a", 700), ("d/deeper/b", 512), ("d/zero", 0)]:
            write_file(os.path.join(self.src, rel), pattern_bytes(size, seed=size))
        self.runs = 0

    def extract_both(self, archives):
        """Extracts the archives in turn into a fresh directory with cairn and
        another with GNU tar; asserts the trees are equal and returns one."""
        self.runs += 1
        mine = os.path.join(self.tmp, "cairn-%d" % self.runs)
        theirs = os.path.join(self.tmp, "gnu-%d" % self.runs)
        os.mkdir(mine)
        os.mkdir(theirs)
        for archive in archives:
            assert_succeeds(self, run_cairn(["-xf", archive], cwd=mine))
            run_tool(["tar", "-xf", archive], cwd=theirs)
        got = tree(mine)
        self.assertEqual(got, tree(theirs))
        return got

    def test_gnu_incremental_levels(self):
        snapshot = os.path.join(self.tmp, "snapshot")
        level0 = os.path.join(self.tmp, "level0.tar")
        run_tool(["tar", "-g", snapshot, "-cf", level0, "src"], cwd=self.tmp)
        # Level 1: a new file in a new directory, one changed, one removed.
        os.makedirs(os.path.join(self.src, "new", "dir"))
        write_file(os.path.join(self.src, "new", "dir", "c"), pattern_bytes(3000, seed=9))
        write_file(os.path.join(self.src, "d", "a"), pattern_bytes(1000, seed=10))
        os.utime(os.path.join(self.src, "d", "a"), (2000000000, 2000000000))
        os.remove(os.path.join(self.src, "top"))
        level1 = os.path.join(self.tmp, "level1.tar")
        run_tool(["tar", "-g", snapshot, "-cf", level1, "src"], cwd=self.tmp)

        for archive in (level0, level1):
            hs = headers(archive)
            dumpdirs = [name for name, flag, _ in hs if flag == b"D"]
            self.assertIn(b"src/", dumpdirs)
            # Incremental mode fills the times where ustar has a prefix.
            self.assertTrue(all(b[257:265] == GNU_MAGIC and b[345:357].strip(b"\0")
                                for _, _, b in hs), archive)

        got = self.extract_both([level0])
        self.assertEqual(got["src/d/a"], pattern_bytes(700, seed=700))
        self.assertEqual(got["src/empty"], "dir")
        got = self.extract_both([level1])
        self.assertEqual(got["src/new/dir/c"], pattern_bytes(3000, seed=9))
        self.assertNotIn("src/top", got)
        # A restore: level 0, then level 1 over it.
        got = self.extract_both([level0, level1])
        self.assertEqual(got["src/d/a"], pattern_bytes(1000, seed=10))
        self.assertEqual(got["src/d/deeper/b"], pattern_bytes(512, seed=512))

    def test_gnu_tar_global_header(self):
        archive = os.path.join(self.tmp, "g.tar")
        run_tool(["tar", "--format=pax", "--pax-option=comment=x", "-cf", archive, "src"],
                 cwd=self.tmp)
        hs = headers(archive)
        self.assertEqual(hs[0][1], b"g")
        self.assertIn(b"GlobalHead", hs[0][0])
        got = self.extract_both([archive])
        self.assertEqual(sorted(got), sorted(["src"] + ["src/" + k for k in tree(self.src)]))

    def test_gnu_volume_label(self):
        archive = os.path.join(self.tmp, "v.tar")
        run_tool(["tar", "-V", "label", "-cf", archive, "src"], cwd=self.tmp)
        self.assertEqual(headers(archive)[0][:2], (b"label", b"V"))
        got = self.extract_both([archive])
        self.assertNotIn("label", got)
        self.assertEqual(got["src/top"], pattern_bytes(5, seed=5))

    def test_gnu_multi_volume_continuation(self):
        # The second volume opens with the rest of a file begun on the first:
        # alone it is only the file's end, so the run fails and makes nothing,
        # not even the members after it.
        os.mkdir(os.path.join(self.tmp, "mv"))
        write_file(os.path.join(self.tmp, "mv", "a-big"), pattern_bytes(30000, seed=1))
        write_file(os.path.join(self.tmp, "mv", "b-after"), b"after\n")
        vol1, vol2 = (os.path.join(self.tmp, n) for n in ("vol1.tar", "vol2.tar"))
        run_tool(["tar", "--sort=name", "-c", "-M", "-L", "20", "-f", vol1, "-f", vol2, "mv"],
                 cwd=self.tmp)
        names = [(name, flag) for name, flag, _ in headers(vol2)]
        self.assertEqual(names[0], (b"mv/a-big", b"M"))
        self.assertIn((b"mv/b-after", b"0"), names)
        for stdin in (False, True):
            with self.subTest(stdin=stdin):
                out = os.path.join(self.tmp, "out-%s" % stdin)
                os.mkdir(out)
                if stdin:
                    with open(vol2, "rb") as f:
                        proc = run_cairn(["-xf", "-"], cwd=out, stdin=f)
                else:
                    proc = run_cairn(["-xf", vol2], cwd=out)
                assert_fails_with(self, proc, "refusing archive member mv/a-big: "
                                  "it continues a member from an earlier volume")
                self.assertEqual(os.listdir(out), [])

    def test_git_archive(self):
        if shutil.which("git") is None:
            self.skipTest("no git")
        git = ["git", "-c", "user.name=t", "-c", "user.email=t@example.com",
               "-c", "init.defaultBranch=main"]
        env = env_utc()
        env.update(GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_SYSTEM="/dev/null")

        def run(args):
            subprocess.run(git + args, cwd=self.src, env=env, check=True,
                           capture_output=True, timeout=60)
        run(["init", "-q"])
        run(["add", "."])
        run(["commit", "-q", "-m", "tree"])
        archive = os.path.join(self.tmp, "git.tar")
        run(["archive", "--format=tar", "--prefix=repo/", "-o", archive, "HEAD"])
        hs = headers(archive)
        self.assertEqual(hs[0][:2], (b"pax_global_header", b"g"))
        got = self.extract_both([archive])
        self.assertNotIn("pax_global_header", got)
        self.assertEqual(got["repo/d/deeper/b"], pattern_bytes(512, seed=512))

    def test_bsdtar_v7_directories(self):
        archive = os.path.join(self.tmp, "v7.tar")
        run_tool(["bsdtar", "--format", "v7", "-cf", archive, "src"], cwd=self.tmp)
        dirs = [(name, flag) for name, flag, b in headers(archive) if name.endswith(b"/")]
        self.assertIn((b"src/empty/", b"\0"), dirs)
        got = self.extract_both([archive])
        self.assertEqual(got["src/empty"], "dir")
        self.assertEqual(got["src/d/deeper"], "dir")
        self.assertEqual(got["src/d/zero"], b"")


class CutArchives(TempDirCase):
    """An archive cut inside a member's content or padding is a cut archive
    for cairn as for GNU tar, also where cairn skips those bytes by seeking
    in a file, which goes past the end without complaint."""

    def extract(self, data, from_file):
        out = os.path.join(self.tmp, "out")
        if os.path.exists(out):
            shutil.rmtree(out)
        os.mkdir(out)
        if from_file:
            archive = os.path.join(self.tmp, "cut.tar")
            with open(archive, "wb") as f:
                f.write(data)
            return run_cairn(["-xf", archive], cwd=out)
        env = env_utc()
        env["PWD"] = out
        return subprocess.run([CAIRN, "-xf", "-"], cwd=out, env=env, input=data,
                              capture_output=True, timeout=60)

    def test_cuts_in_skipped_and_read_bytes(self):
        src = os.path.join(self.tmp, "src")
        os.mkdir(src)
        write_file(os.path.join(src, "f"), pattern_bytes(700, seed=1))
        archive = os.path.join(self.tmp, "whole.tar")
        run_tool(["tar", "--format=gnu", "-b1", "-cf", archive, "src"], cwd=self.tmp)
        with open(archive, "rb") as f:
            whole = f.read()

        def directory(typeflag):
            """A directory with content, which cairn skips: a GNU incremental
            one with its listing, or one as other tars may write it."""
            listing = b"Nf\0\0"
            hdr = bytearray(BLOCK)
            hdr[0:5] = b"src2/"
            hdr[100:108] = b"0000755\0"
            hdr[124:136] = b"%011o\0" % len(listing)
            hdr[136:148] = b"%011o\0" % 1400000000
            hdr[156:157] = typeflag
            hdr[257:265] = GNU_MAGIC
            hdr[148:156] = b" " * 8
            hdr[148:156] = b"%06o\0 " % sum(hdr)
            return bytes(hdr) + listing + bytes(BLOCK - len(listing))
        # (label, input, cut, whether GNU tar judges it the same way: it
        # reads no content of a '5' member, so there it does not)
        cases = []
        for flag in (b"D", b"5"):
            skipped = directory(flag)
            cases += [
                ("inside skipped content, " + flag.decode(), skipped[:BLOCK + 2], True),
                ("inside its padding, " + flag.decode(), skipped[:BLOCK + 100], True),
                ("where a header would start, " + flag.decode(), skipped, False),
            ]
        cases = [c + (c[0].endswith("D"),) for c in cases] + [
            ("inside read content", whole[:3 * BLOCK + 100], True, True),
            ("inside padding after read content", whole[:4 * BLOCK - 1], True, True),
            ("after the last member", whole[:4 * BLOCK], False, True),
        ]
        for label, data, cut, peer_agrees in cases:
            for from_file in (True, False):
                with self.subTest(label, from_file=from_file):
                    proc = self.extract(data, from_file)
                    if cut:
                        assert_fails_with(self, proc, "unexpected EOF")
                    else:
                        assert_succeeds(self, proc)
                    if peer_agrees:
                        gnu = subprocess.run(["tar", "-tf", "-"], input=data,
                                             capture_output=True, timeout=60)
                        self.assertEqual(gnu.returncode != 0, cut, gnu.stderr)


if __name__ == "__main__":
    unittest.main()
