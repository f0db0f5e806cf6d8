"""End-to-end tests of the build and `cmake --install`: without GoogleTest the
tree configures, says tests are off and builds a working tool; the binary
and the manual page land under DESTDIR, the installed binary works, and the
page renders cleanly."""

import os
import re
import shutil
import stat
import subprocess
import unittest

from e2e_util import (CAIRN, assert_fails_with, assert_succeeds, env_utc,
                      make_temp_dir, pattern_bytes, remove_tree, write_file)

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PREFIX = "/usr/local"
INSTALLED = {"bin/cairn", "share/man/man1/cairn.1"}


def build_dir_of(binary):
    """The build tree holding `binary`: the nearest directory above it with a
    CMakeCache.txt."""
    d = os.path.dirname(os.path.abspath(binary))
    while True:
        if os.path.isfile(os.path.join(d, "CMakeCache.txt")):
            return d
        parent = os.path.dirname(d)
        if parent == d:
            return None
        d = parent


def cmake_of(build_dir):
    """The cmake that configured the build tree, else the one on PATH."""
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8",
              errors="replace") as f:
        for line in f:
            if line.startswith("CMAKE_COMMAND:"):
                return line.split("=", 1)[1].strip()
    return shutil.which("cmake")


def render(page, tool_args):
    """Runs a formatter on `page`; returns (exit status, stdout, stderr)."""
    p = subprocess.run(tool_args + [page], capture_output=True, timeout=60,
                       env=env_utc(), stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def readme_usage_commands():
    """The command lines of the README's usage block, comments dropped."""
    with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"^## Usage\n.*?```sh\n(.*?)```", text, re.S | re.M)
    if m is None:
        return []
    return [line.split("#", 1)[0].strip() for line in m.group(1).splitlines()
            if line.split("#", 1)[0].strip()]


class BuildWithoutGoogleTest(unittest.TestCase):
    """A machine without GoogleTest still builds the tool: configuring says
    tests are off instead of failing."""

    def test_configures_builds_and_runs(self):
        if not CAIRN:
            raise unittest.SkipTest("CAIRN is not set")
        build = build_dir_of(CAIRN)
        if build is None:
            raise unittest.SkipTest(f"no build tree above {CAIRN}")
        cmake = cmake_of(build)
        work = make_temp_dir()
        self.addCleanup(remove_tree, work)
        fresh = os.path.join(work, "build")
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        configure = subprocess.run(
            [cmake, "-S", SOURCE_DIR, "-B", fresh, *generator, "-DCAIRN_WERROR=ON",
             "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"],
            capture_output=True, timeout=300, stdin=subprocess.DEVNULL)
        output = (configure.stdout + configure.stderr).decode("utf-8", "replace")
        self.assertEqual(configure.returncode, 0, output)
        self.assertIn("GoogleTest not found: tests are off", output)
        self.assertFalse(os.path.exists(os.path.join(fresh, "tests")), "tests configured")
        # The tool alone, so the check stays quick.
        built = subprocess.run([cmake, "--build", fresh, "--target", "cairn"],
                               capture_output=True, timeout=600, stdin=subprocess.DEVNULL)
        self.assertEqual(built.returncode, 0, (built.stdout + built.stderr).decode("utf-8", "replace"))
        binary = os.path.join(fresh, "cairn")
        src = os.path.join(work, "src")
        os.mkdir(src)
        write_file(os.path.join(src, "f"), pattern_bytes(700))
        out = os.path.join(work, "out")
        os.mkdir(out)

        def run(args, cwd):
            return subprocess.run([binary] + args, cwd=cwd, env=dict(env_utc(), PWD=cwd),
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        assert_succeeds(self, run(["-cf", "a.tar", "src"], work))
        assert_succeeds(self, run(["-xf", os.path.join(work, "a.tar")], out))
        with open(os.path.join(out, "src", "f"), "rb") as f:
            self.assertEqual(f.read(), pattern_bytes(700))


class InstallTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not CAIRN:
            raise unittest.SkipTest("CAIRN is not set")
        cls.build = build_dir_of(CAIRN)
        if cls.build is None:
            raise unittest.SkipTest(f"no build tree above {CAIRN}")
        cls.destdir = make_temp_dir()
        env = dict(os.environ, DESTDIR=cls.destdir)
        cls.install = subprocess.run(
            [cmake_of(cls.build), "--install", cls.build, "--prefix", PREFIX],
            env=env, capture_output=True, timeout=120, stdin=subprocess.DEVNULL)
        cls.root = cls.destdir + PREFIX
        cls.binary = os.path.join(cls.root, "bin", "cairn")
        cls.page = os.path.join(cls.root, "share", "man", "man1", "cairn.1")

    @classmethod
    def tearDownClass(cls):
        remove_tree(cls.destdir)

    def setUp(self):
        self.assertEqual(self.install.returncode, 0,
                         self.install.stdout + self.install.stderr)

    def test_installs_exactly_the_binary_and_the_manual(self):
        found = set()
        for dirpath, _, filenames in os.walk(self.destdir):
            for f in filenames:
                found.add(os.path.relpath(os.path.join(dirpath, f), self.root))
        self.assertEqual(found, INSTALLED)
        self.assertTrue(os.stat(self.binary).st_mode & stat.S_IXOTH)
        with open(self.page, "rb") as a, open(os.path.join(SOURCE_DIR, "doc", "cairn.1"), "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_installed_binary_runs(self):
        def run(args, cwd=None):
            return subprocess.run([self.binary] + args, cwd=cwd, env=env_utc(),
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=60)

        assert_fails_with(self, run([]), "Missing arguments")

        # A small round trip, so the installed file is the whole working tool.
        work = make_temp_dir()
        self.addCleanup(remove_tree, work)
        os.makedirs(os.path.join(work, "src", "sub"))
        os.makedirs(os.path.join(work, "out"))
        write_file(os.path.join(work, "src", "sub", "f"), pattern_bytes(1000))
        archive = os.path.join(work, "a.tar")
        assert_succeeds(self, run(["-cf", archive, "src"], cwd=work))
        assert_succeeds(self, run(["-xf", archive], cwd=os.path.join(work, "out")))
        with open(os.path.join(work, "out", "src", "sub", "f"), "rb") as f:
            self.assertEqual(f.read(), pattern_bytes(1000))

    def test_manual_renders_without_warnings(self):
        with self.subTest(tool="groff"):
            if shutil.which("groff") is None:
                self.skipTest("groff is not installed")
            self.assertEqual(render(self.page, ["groff", "-ww", "-z", "-man"]), (0, "", ""))
        with self.subTest(tool="mandoc"):
            if shutil.which("mandoc") is None:
                self.skipTest("mandoc is not installed")
            self.assertEqual(render(self.page, ["mandoc", "-T", "lint"]), (0, "", ""))

    def test_manual_has_its_sections_and_the_readme_examples(self):
        if shutil.which("groff") is None:
            self.skipTest("groff is not installed")
        status, text, err = render(self.page, ["groff", "-man", "-Tascii", "-P-cbou"])
        self.assertEqual((status, err), (0, ""))
        headings = re.findall(r"^([A-Z][A-Z ]+)$", text, re.M)
        for h in ["NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "DIAGNOSTICS",
                  "ENVIRONMENT", "EXAMPLES", "COMPATIBILITY"]:
            self.assertIn(h, headings)
        commands = readme_usage_commands()
        self.assertGreaterEqual(len(commands), 4, "README usage block not found")
        lines = {line.strip() for line in text.splitlines()}
        for c in commands:
            self.assertTrue(c in lines, f"README example {c!r} is not in the manual's examples")


if __name__ == "__main__":
    unittest.main()
