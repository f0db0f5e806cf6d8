"""End-to-end tests of `cairn -xf`: archives of cairn and of other tars
extracted beneath a working directory, from a file and from a pipe, and
compressed archives, which are refused with a word on how to read them."""

import os
import stat
import subprocess
import tarfile
import unittest

from e2e_util import (BLOCK, CAIRN, RawArchive, TempDirCase, assert_fails_with,
                      assert_succeeds, env_utc, pattern_bytes, remove_tree, run_cairn,
                      run_tool, snapshot, write_file)


def build_source(src):
    """A tree with nested directories, empty and odd-sized files."""
    os.makedirs(os.path.join(src, "a", "b", "c"))
    os.makedirs(os.path.join(src, "empty"))
    for rel, size in [("f0", 0), ("f1", 1), ("a/f511", 511), ("a/f512", 512),
                      ("a/b/f513", 513), ("a/b/c/big", 200_000)]:
        write_file(os.path.join(src, rel), pattern_bytes(size, seed=size))
    os.chmod(os.path.join(src, "a", "b"), 0o750)


def files_and_dirs(root):
    """Relative path -> ("d", mode) or ("-", size, digest): what extraction
    restores."""
    out = {}
    for rel, rec in snapshot(root, owners=False).items():
        if rel == ".":
            continue
        if rec["kind"] == "d":
            out[rel] = ("d", rec["mode"])
        else:
            out[rel] = (rec["kind"], rec.get("size"), rec.get("sha256"))
    return out


def extract(archive, cwd, stdin_data=None, env_pwd=None):
    """Runs cairn -xf; from a pipe when stdin_data is given."""
    if stdin_data is None:
        return run_cairn(["-xf", archive], cwd=cwd, pwd=env_pwd)
    return run_cairn(["-xf", "-"], cwd=cwd, stdin=stdin_data, pwd=env_pwd)


class RoundTrip(TempDirCase):
    def setUp(self):
        super().setUp()
        os.umask(0o022)
        self.src = os.path.join(self.tmp, "src")
        build_source(self.src)
        self.out = os.path.join(self.tmp, "out")
        os.mkdir(self.out)

    def check_same(self, extracted_top):
        want = files_and_dirs(self.src)
        got = files_and_dirs(extracted_top)
        self.assertEqual(sorted(got), sorted(want))
        for k in want:
            if want[k][0] != "d":
                self.assertEqual(got[k], want[k], k)
            else:
                self.assertEqual(got[k][0], "d", k)

    def test_cairn_archive_from_a_file_and_from_a_pipe(self):
        archive = os.path.join(self.tmp, "a.tar")
        assert_succeeds(self, run_cairn(["-cf", archive, "src"], cwd=self.tmp))
        assert_succeeds(self, extract(archive, self.out))
        self.check_same(os.path.join(self.out, "src"))
        # Directory modes come from the members.
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.out, "src/a/b")).st_mode), 0o750)

        piped = os.path.join(self.tmp, "piped")
        os.mkdir(piped)
        with open(archive, "rb") as f:
            assert_succeeds(self, extract("-", piped, stdin_data=f.read()))
        self.check_same(os.path.join(piped, "src"))

    def test_input_left_just_past_the_archive(self):
        # Standard input a regular file shared with what runs next: the tool
        # leaves its offset just past the archive's two zero blocks, though
        # it reads a file ahead, so the next reader gets the rest whole.
        # Small members, so the end lies within a read ahead.
        for i in range(40):
            write_file(os.path.join(self.src, f"s{i:02d}"), pattern_bytes(700, seed=i))
        archive = os.path.join(self.tmp, "a.tar")
        assert_succeeds(self, run_cairn(["-cf", archive, "src"], cwd=self.tmp))
        with open(archive, "rb") as f:
            data = f.read()
        end = RawArchive(data).end + 2 * BLOCK
        rest = pattern_bytes(300_000, seed=7)
        joined = os.path.join(self.tmp, "joined")
        write_file(joined, data[:end] + rest)
        with open(joined, "rb") as f:
            proc = subprocess.run(["sh", "-c", f'"{CAIRN}" -xf - && cat'], cwd=self.out, stdin=f,
                                  capture_output=True, env=env_utc(), timeout=60)
        self.assertEqual((proc.returncode, proc.stderr), (0, b""))
        self.assertEqual(proc.stdout, rest)
        self.check_same(os.path.join(self.out, "src"))

    def test_absolute_source_lands_beneath_the_working_directory(self):
        archive = os.path.join(self.tmp, "a.tar")
        assert_succeeds(self, run_cairn(["-cf", archive, self.src]))
        assert_succeeds(self, extract(archive, self.out))
        self.check_same(os.path.join(self.out, self.src.lstrip("/")))

    def test_archives_of_other_tars(self):
        cases = [
            ("gnu-ustar", ["tar", "--format=ustar", "-cf"]),
            ("gnu-v7", ["tar", "--format=v7", "-cf"]),
            ("bsdtar-ustar", ["bsdtar", "--format=ustar", "-cf"]),
        ]
        for name, cmd in cases:
            with self.subTest(name):
                archive = os.path.join(self.tmp, name + ".tar")
                run_tool(cmd + [archive, "src"], cwd=self.tmp)
                dest = os.path.join(self.tmp, "x-" + name)
                os.mkdir(dest)
                assert_succeeds(self, extract(archive, dest))
                self.check_same(os.path.join(dest, "src"))
        with self.subTest("python-ustar"):
            archive = os.path.join(self.tmp, "py.tar")
            with tarfile.open(archive, "w", format=tarfile.USTAR_FORMAT) as t:
                t.add(self.src, arcname="src")
            dest = os.path.join(self.tmp, "x-py")
            os.mkdir(dest)
            with open(archive, "rb") as f:
                assert_succeeds(self, extract("-", dest, stdin_data=f.read()))
            self.check_same(os.path.join(dest, "src"))

    def test_extracting_again_rewrites_files_and_keeps_directory_modes(self):
        archive = os.path.join(self.tmp, "a.tar")
        assert_succeeds(self, run_cairn(["-cf", archive, "src"], cwd=self.tmp))
        assert_succeeds(self, extract(archive, self.out))
        top = os.path.join(self.out, "src")
        os.chmod(os.path.join(top, "a"), 0o700)
        write_file(os.path.join(top, "a/f511"), b"changed and longer than before" * 40)
        write_file(os.path.join(top, "f1"), b"")
        os.chmod(os.path.join(top, "f1"), 0o600)
        assert_succeeds(self, extract(archive, self.out))
        self.check_same(top)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(top, "a")).st_mode), 0o700)
        # An existing file keeps its permissions.
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(top, "f1")).st_mode), 0o600)

    def test_new_files_get_0666_less_umask_and_links_become_files(self):
        src = os.path.join(self.tmp, "kinds")
        os.mkdir(src)
        write_file(os.path.join(src, "exe"), b"#!/bin/sh\n", mode=0o755)
        os.symlink("exe", os.path.join(src, "link"))
        os.mkfifo(os.path.join(src, "fifo"))
        archive = os.path.join(self.tmp, "k.tar")
        assert_succeeds(self, run_cairn(["-cf", archive, "kinds"], cwd=self.tmp))
        assert_succeeds(self, extract(archive, self.out))
        for name in ("exe", "link", "fifo"):
            st = os.lstat(os.path.join(self.out, "kinds", name))
            self.assertTrue(stat.S_ISREG(st.st_mode), name)
            self.assertEqual(stat.S_IMODE(st.st_mode), 0o644, name)
        self.assertEqual(os.path.getsize(os.path.join(self.out, "kinds", "link")), 0)


def member(name, data=b"", typeflag=b"0", mode=0o644):
    """One member's header block and padded content, ustar."""
    info = tarfile.TarInfo(name)
    info.size = len(data)
    info.mode = mode
    info.type = typeflag
    info.mtime = 1400000000
    block = info.tobuf(format=tarfile.USTAR_FORMAT)
    pad = (BLOCK - len(data) % BLOCK) % BLOCK
    return block + data + bytes(pad)


END = bytes(2 * BLOCK)


class Refusals(TempDirCase):
    def setUp(self):
        super().setUp()
        self.root = os.path.join(self.tmp, "root")
        self.inner = os.path.join(self.root, "inner")
        os.makedirs(self.inner)

    def everything_under(self, path):
        return sorted(os.path.relpath(os.path.join(d, n), path)
                      for d, ds, fs in os.walk(path) for n in ds + fs)

    def test_names_that_climb_out_are_refused(self):
        for name in ["../x", "a/../../x", "/../x", "../inner2/x", "a/../../../x"]:
            with self.subTest(name):
                data = member("ok", b"fine") + member(name, b"evil") + END
                proc = extract("-", self.inner, stdin_data=data)
                assert_fails_with(
                    self, proc,
                    f"refusing archive member {name}: it leaves the extraction directory")
                self.assertEqual(self.everything_under(self.root), ["inner", "inner/ok"])

    def test_absolute_names_land_beneath_the_root(self):
        data = member("/abs", typeflag=b"5", mode=0o755) + member("/abs/f", b"x") + END
        assert_succeeds(self, extract("-", self.inner, stdin_data=data))
        with open(os.path.join(self.inner, "abs", "f"), "rb") as f:
            self.assertEqual(f.read(), b"x")

    def test_pwd_names_the_root_only_when_it_is_the_working_directory(self):
        other = os.path.join(self.tmp, "other")
        os.mkdir(other)
        link = os.path.join(self.tmp, "via-link")
        os.symlink(self.inner, link)
        data = member("f", b"1") + END
        # PWD through a link to the working directory is used as written.
        assert_succeeds(self, extract("-", self.inner, stdin_data=data, env_pwd=link))
        # A PWD naming another directory, or a relative one, is not used.
        for pwd in [other, "inner", ""]:
            with self.subTest(pwd=pwd):
                assert_succeeds(self, extract("-", self.inner, stdin_data=data, env_pwd=pwd))
        self.assertEqual(os.listdir(other), [])
        self.assertEqual(os.listdir(self.inner), ["f"])

    def test_link_in_pwd_bounds_names_by_the_text(self):
        # Root is PWD as written: ../inner/x leaves /tmp/.../via-link.
        link = os.path.join(self.tmp, "via-link")
        os.symlink(self.inner, link)
        data = member("../inner/x", b"1") + END
        proc = extract("-", self.inner, stdin_data=data, env_pwd=link)
        assert_fails_with(self, proc,
                          "refusing archive member ../inner/x: it leaves the extraction directory")

    def test_name_with_a_nul_byte_is_refused(self):
        # Only a pax record can carry a NUL in a name; the system would act
        # on the name cut at the NUL, not on the one checked.
        record = b"path=ok\0../../evil"
        n = len(record) + 2
        n += len(str(n))
        body = str(n).encode() + b" " + record + b"\n"
        self.assertEqual(len(body), n)
        data = member("PaxHeaders/x", body, typeflag=b"x") + member("x", b"evil") + END
        proc = extract("-", self.inner, stdin_data=data)
        assert_fails_with(self, proc, "refusing archive member ok\\x00../../evil: "
                                      "its name holds a NUL byte")
        self.assertEqual(self.everything_under(self.root), ["inner"])

    def test_control_bytes_in_a_refused_name_are_escaped(self):
        data = member("../a\nb", b"") + END
        proc = extract("-", self.inner, stdin_data=data)
        assert_fails_with(
            self, proc, "refusing archive member ../a\\nb: it leaves the extraction directory")


class Failures(TempDirCase):
    def test_failures_and_their_messages(self):
        d = self.tmp
        cases = [
            ("file under a file", member("f", b"x") + member("f/g", b"y") + END,
             f"open {d}/f/g: not a directory"),
            ("file at the root itself", member("", b"x") + END,
             f"open {d}: is a directory"),
            ("directory where a file is", member("f", b"x") + member("f", typeflag=b"5") + END,
             f"mkdir {d}/f: not a directory"),
            ("content cut short", member("g", b"x" * 600)[:BLOCK + 100],
             "unexpected EOF"),
            ("end inside skipped padding", member("dir", b"", b"5") +
             member("h", b"abc")[:BLOCK + 3], "unexpected EOF"),
            ("bad checksum", b"x" * BLOCK + END, "archive: invalid tar header"),
        ]
        for label, data, message in cases:
            with self.subTest(label):
                proc = extract("-", d, stdin_data=data)
                assert_fails_with(self, proc, message)

    def test_normal_ends(self):
        for label, data in [("empty input", b""), ("one zero block", bytes(BLOCK)),
                            ("end where a header would start", member("dir", b"", b"5") +
                             member("h", b"abc"))]:
            with self.subTest(label):
                dest = os.path.join(self.tmp, label.replace(" ", "-"))
                os.mkdir(dest)
                assert_succeeds(self, extract("-", dest, stdin_data=data))

    def test_input_names(self):
        assert_fails_with(self, run_cairn(["-xf", "a.tgz"], cwd=self.tmp),
                          "Please provide a valid tar filename")
        assert_fails_with(self, run_cairn(["-xf", "missing.tar"], cwd=self.tmp),
                          "open missing.tar: no such file or directory")
        # A directory named like an archive fails on its first read.
        os.mkdir(os.path.join(self.tmp, "d.tar"))
        assert_fails_with(self, run_cairn(["-xf", "d.tar"], cwd=self.tmp),
                          "read d.tar: is a directory")

    def test_compressed_archives_are_named(self):
        # A tar compressed, from a file or a pipe, fails saying how to read
        # it, whether its first block is whole (a large archive) or not (a
        # small one), and nothing is made.
        src = os.path.join(self.tmp, "src")
        build_source(src)
        os.mkdir(os.path.join(self.tmp, "small"))
        write_file(os.path.join(self.tmp, "small", "f"), b"")
        archives = {}
        for tree in ("src", "small"):
            path = os.path.join(self.tmp, tree + ".tar")
            assert_succeeds(self, run_cairn(["-cf", path, tree], cwd=self.tmp))
            with open(path, "rb") as f:
                archives[tree] = f.read()
        out = os.path.join(self.tmp, "out")
        os.mkdir(out)
        backup = os.path.join(self.tmp, "backup.tar")
        for name, compress, decompressor in (("gzip", ["gzip", "-c"], "zcat"),
                                             ("xz", ["xz", "-c"], "xzcat"),
                                             ("zstd", ["zstd", "-q", "-c"], "zstdcat")):
            for tree, data in archives.items():
                packed = subprocess.run(compress, input=data, capture_output=True,
                                        check=True, timeout=60).stdout
                self.assertEqual(len(packed) >= BLOCK, tree == "src")
                write_file(backup, packed)
                with self.subTest(name, tree=tree, input="file"):
                    assert_fails_with(
                        self, run_cairn(["-xf", "../backup.tar"], cwd=out),
                        f"../backup.tar: {name}-compressed; decompress first: "
                        f"{decompressor} ../backup.tar | cairn -xf -")
                    self.assertEqual(os.listdir(out), [])
                with self.subTest(name, tree=tree, input="pipe"):
                    assert_fails_with(
                        self, extract("-", out, stdin_data=packed),
                        f"standard input: {name}-compressed; decompress first: "
                        f"{decompressor} | cairn -xf -")
                    self.assertEqual(os.listdir(out), [])
                # Decompressed first, as the message says, it extracts.
                with self.subTest(name, tree=tree, input="decompressed"):
                    unpacked = subprocess.run([decompressor, backup], capture_output=True,
                                              check=True, timeout=60).stdout
                    assert_succeeds(self, extract("-", out, stdin_data=unpacked))
                    self.assertIn(tree, os.listdir(out))
                    remove_tree(os.path.join(out, tree))

    def test_removed_working_directory(self):
        gone = os.path.join(self.tmp, "gone")
        os.mkdir(gone)
        proc = subprocess.Popen(["sh", "-c", f'rmdir "{gone}" && exec "$0" -xf -', CAIRN],
                                cwd=gone, env=env_utc(), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = proc.communicate(END, timeout=60)

        class P:
            pass
        p = P()
        p.stdout, p.stderr, p.returncode = out, err, proc.returncode
        # Linux still finds "." after rmdir, so the root lookup is what fails.
        assert_fails_with(self, p, "getwd: no such file or directory")



if __name__ == "__main__":
    unittest.main()
