"""End-to-end tests of the build, `cmake --install` and the Debian package:
without GoogleTest the tree configures, says tests are off and builds a
working tool; the binary and the manual page land under DESTDIR, the
installed binary works, and the page renders cleanly with the project's
version in its footer; the installed binary has the hardening Debian builds
with (hardening-check); `cpack -G DEB` makes a package on which lintian, at
its most pedantic, names only tags for uploads to Debian, with a copyright
file in Debian's machine-readable format that holds LICENSE; and as root
`apt-get install` puts it on the machine, `man cairn` shows the page, and
`apt-get remove` takes it all away again."""

import atexit
import fnmatch
import glob
import gzip
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

from e2e_util import (CAIRN, IS_ROOT, assert_fails_with, assert_succeeds, env_utc,
                      make_temp_dir, pattern_bytes, remove_tree, write_file)

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PREFIX = "/usr/local"
INSTALLED = {"bin/cairn", "share/man/man1/cairn.1.gz"}
# What the package puts under /, beside the directories holding them.
PACKAGED = {"/usr/bin/cairn", "/usr/share/man/man1/cairn.1.gz",
            "/usr/share/doc/cairn/copyright", "/usr/share/doc/cairn/changelog.Debian.gz"}
# What `lintian -EvIL +pedantic` may say of the package: tags about uploads
# to Debian's archive, which a package its developers build never makes.
# The changelog's one entry, revision 1, closes no intent-to-package bug.
LINTIAN_ARCHIVE_ONLY = {"initial-upload-closes-no-bugs"}


def project_version():
    """The version in CMakeLists.txt's project(), its one home."""
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt"), encoding="utf-8") as f:
        m = re.search(r"^project\(cairn VERSION (\d+\.\d+\.\d+)\b", f.read(), re.M)
    return m.group(1) if m else None


def manual_as_configured():
    """The manual page as the build makes it from its template."""
    with open(os.path.join(SOURCE_DIR, "doc", "cairn.1.in"), "rb") as f:
        return f.read().replace(b"@PROJECT_VERSION@", project_version().encode())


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


def cache_value(build_dir, name):
    """A variable's value in the build tree's CMakeCache.txt, or None."""
    with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8",
              errors="replace") as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    return None


def cmake_of(build_dir):
    """The cmake that configured the build tree, else the one on PATH."""
    return cache_value(build_dir, "CMAKE_COMMAND") or shutil.which("cmake")


def sanitized(build_dir):
    """The sanitizer option the build tree was configured with, or None."""
    for option in ("CAIRN_SANITIZE", "CAIRN_TSAN", "CAIRN_FUZZ"):
        if (cache_value(build_dir, option) or "").upper() in ("ON", "TRUE", "1", "YES"):
            return option
    return None


def has_cet_marking(elf):
    """Whether an ELF file's notes mark it as built for Intel CET (IBT and
    shadow stacks), as -fcf-protection does."""
    p = subprocess.run(["readelf", "-n", elf], capture_output=True, timeout=60)
    return p.returncode == 0 and re.search(rb"x86 feature: IBT, SHSTK", p.stdout) is not None


def assert_hardened(test, binary, build_dir):
    """Runs hardening-check on `binary`, built in `build_dir`: PIE, stack
    protector, fortified functions, full RELRO, and control flow protection.
    The linker marks a program for CET only if every object in it is, the C
    library's start files included; where those are not (Debian 12's), the
    program cannot carry the mark, and the tool's own objects must."""
    if shutil.which("hardening-check") is None:
        test.skipTest("hardening-check is not installed (devscripts; scripts/test.sh installs it)")
    option = sanitized(build_dir)
    if option:
        test.skipTest(f"{option} build: _FORTIFY_SOURCE is left out under the sanitizers")
    if (cache_value(build_dir, "CMAKE_BUILD_TYPE") or "") == "Debug":
        test.skipTest("Debug build: _FORTIFY_SOURCE needs the optimizer")
    args = []
    compiler = cache_value(build_dir, "CMAKE_CXX_COMPILER") or "c++"
    start = subprocess.run([compiler, "-print-file-name=Scrt1.o"], capture_output=True,
                           timeout=60).stdout.decode().strip()
    if not (os.path.isabs(start) and has_cet_marking(start)):
        args.append("--nocfprotection")
        if (cache_value(build_dir, "CAIRN_HAS_fcf_protection") or "") == "1":
            objects = glob.glob(os.path.join(build_dir, "CMakeFiles", "cairn*.dir", "**", "*.o"),
                                recursive=True)
            test.assertNotEqual(objects, [], f"no objects under {build_dir}")
            unmarked = [o for o in objects if not has_cet_marking(o)]
            test.assertEqual(unmarked, [], "built without -fcf-protection")
    p = subprocess.run(["hardening-check", *args, binary], capture_output=True, timeout=120,
                       stdin=subprocess.DEVNULL)
    test.assertEqual(p.returncode, 0, (p.stdout + p.stderr).decode("utf-8", "replace"))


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
        cls.page_gz = os.path.join(cls.root, "share", "man", "man1", "cairn.1.gz")
        # The formatters read the page unpacked, from outside DESTDIR.
        cls.unpacked = make_temp_dir()
        cls.page = os.path.join(cls.unpacked, "cairn.1")
        if os.path.isfile(cls.page_gz):
            with gzip.open(cls.page_gz) as src, open(cls.page, "wb") as dst:
                shutil.copyfileobj(src, dst)

    @classmethod
    def tearDownClass(cls):
        remove_tree(cls.destdir)
        remove_tree(cls.unpacked)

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
        with open(self.page, "rb") as f:
            self.assertEqual(f.read(), manual_as_configured())

    def test_manual_footer_holds_the_version(self):
        version = project_version()
        self.assertIsNotNone(version, "no VERSION in CMakeLists.txt's project()")
        with open(self.page, "rb") as f:
            first = f.readline().decode()
        self.assertRegex(first, rf'^\.TH CAIRN 1 \d{{4}}-\d\d-\d\d "cairn {re.escape(version)}" ')
        self.assertNotIn(b"@", manual_as_configured(), "a template variable left unset")
        if shutil.which("groff") is None:
            self.skipTest("groff is not installed")
        status, text, err = render(self.page, ["groff", "-man", "-Tascii", "-P-cbou"])
        self.assertEqual((status, err), (0, ""))
        footer = [line for line in text.splitlines() if line.strip()][-1]
        self.assertRegex(footer, rf"^cairn {re.escape(version)}\s+\d{{4}}-\d\d-\d\d\s+CAIRN\(1\)$")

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

    def test_installed_binary_is_hardened(self):
        assert_hardened(self, self.binary, self.build)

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


_package = {}


def built_package(test):
    """The build tree's Debian package, made once by cpack into a temporary
    directory; skips where it cannot be made."""
    if not CAIRN:
        raise unittest.SkipTest("CAIRN is not set")
    build = build_dir_of(CAIRN)
    if build is None:
        raise unittest.SkipTest(f"no build tree above {CAIRN}")
    option = sanitized(build)
    if option:
        raise unittest.SkipTest(f"{option} build: a sanitized binary is not packaged")
    cpack = os.path.join(os.path.dirname(cmake_of(build)), "cpack")
    for tool in (cpack, "dpkg-deb", "dpkg-shlibdeps"):
        if shutil.which(tool) is None:
            raise unittest.SkipTest(f"{tool} is not installed")
    if "deb" not in _package:
        out = tempfile.mkdtemp(prefix="cairn-deb-")
        atexit.register(shutil.rmtree, out, True)
        os.chmod(out, 0o755)  # apt's unprivileged download user reads the file
        p = subprocess.run([cpack, "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"),
                            "-B", out], capture_output=True, timeout=300, stdin=subprocess.DEVNULL)
        _package["deb"] = (p, sorted(glob.glob(os.path.join(out, "cairn_*.deb"))))
    p, debs = _package["deb"]
    test.assertEqual(p.returncode, 0, (p.stdout + p.stderr).decode("utf-8", "replace"))
    test.assertEqual(len(debs), 1, f"cpack made {debs}")
    return debs[0]


def deb_field(deb, name):
    return subprocess.run(["dpkg-deb", "-f", deb, name], capture_output=True, check=True,
                          timeout=60).stdout.decode().strip()


def lintian_tags(path, *args):
    """The tags `lintian -EvIL +pedantic` names on `path`, at every level,
    and its output."""
    p = subprocess.run(["lintian", "-EvIL", "+pedantic", *args, path], capture_output=True,
                       timeout=300, stdin=subprocess.DEVNULL)
    out = (p.stdout + p.stderr).decode("utf-8", "replace")
    tags = set(re.findall(r"^[EWIPX]: cairn(?: source)?: (\S+)", out, re.M))
    if p.returncode not in (0, 1):
        raise AssertionError(f"lintian failed:\n{out}")
    return tags, out


def package_status():
    """dpkg's status of a package named cairn on this machine: "" when there is none."""
    p = subprocess.run(["dpkg-query", "-W", "-f", "${db:Status-Status} ${Version}", "cairn"],
                       capture_output=True, timeout=60)
    status = p.stdout.decode().strip() if p.returncode == 0 else ""
    return "" if status.startswith("not-installed") else status


def dpkg_excludes(path):
    """Whether dpkg's configuration keeps `path` from being unpacked
    (path-exclude, with a later path-include taking it back), as minimal
    images do with manual pages."""
    files = ["/etc/dpkg/dpkg.cfg"] + sorted(glob.glob("/etc/dpkg/dpkg.cfg.d/*"))
    excluded = False
    for name in files:
        try:
            with open(name, encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines()
        except OSError:
            continue
        for line in lines:
            key, _, pattern = line.strip().partition("=")
            if key in ("path-exclude", "path-include") and fnmatch.fnmatch(path, pattern.strip()):
                excluded = key == "path-exclude"
    return excluded


class DebianPackage(unittest.TestCase):
    """The package cpack makes from the build tree."""

    def test_holds_the_binary_and_the_manual_and_depends_on_libraries_only(self):
        deb = built_package(self)
        self.assertEqual(os.path.basename(deb), f"cairn_{project_version()}-1_{deb_field(deb, 'Architecture')}.deb")
        self.assertEqual(deb_field(deb, "Package"), "cairn")
        self.assertEqual(deb_field(deb, "Version"), f"{project_version()}-1")
        # Only what the binary links, as dpkg-shlibdeps found it: the C
        # library, since the C++ runtime is linked into the binary.
        depends = {d.split("(")[0].strip() for d in deb_field(deb, "Depends").split(",")}
        self.assertEqual(depends, {"libc6"})
        listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, check=True,
                                 timeout=60).stdout.decode().splitlines()
        files = {line.split()[-1].lstrip(".") for line in listing if not line.startswith("d")}
        self.assertEqual(files, PACKAGED)
        # The page in the package is the one the build made, gzipped.
        unpacked = make_temp_dir()
        self.addCleanup(remove_tree, unpacked)
        subprocess.run(["dpkg-deb", "-x", deb, unpacked], check=True, timeout=60)
        with gzip.open(os.path.join(unpacked, "usr/share/man/man1/cairn.1.gz")) as f:
            self.assertEqual(f.read(), manual_as_configured())

    def test_lintian_names_only_tags_for_uploads_to_debian(self):
        deb = built_package(self)
        if shutil.which("lintian") is None:
            self.skipTest("lintian is not installed (scripts/test.sh installs it)")
        tags, out = lintian_tags(deb)
        self.assertLessEqual(tags, LINTIAN_ARCHIVE_ONLY, out)

    def test_copyright_is_machine_readable_and_holds_the_licence(self):
        deb = built_package(self)
        unpacked = make_temp_dir()
        self.addCleanup(remove_tree, unpacked)
        subprocess.run(["dpkg-deb", "-x", deb, unpacked], check=True, timeout=60)
        with open(os.path.join(unpacked, "usr/share/doc/cairn/copyright"), encoding="utf-8") as f:
            copyright_file = f.read()
        with open(os.path.join(SOURCE_DIR, "LICENSE"), encoding="utf-8") as f:
            licence = f.read()

        # The licence's text, its notice and its paragraphs, as LICENSE has them.
        def words(text):
            return " ".join(text.split())
        m = re.search(r"^License: Expat\n((?: .*\n?)+)", copyright_file, re.M)
        self.assertIsNotNone(m, "no License: Expat paragraph with its text")
        paragraphs = [words(p) for p in re.split(r"^ \.$", m.group(1), flags=re.M)]
        self.assertEqual(paragraphs, [words(p) for p in
                                      licence[licence.index("Permission"):].split("\n\n")])
        holder = re.search(r"^Copyright \(c\) (.+)$", licence, re.M)
        self.assertIsNotNone(holder, "LICENSE names no copyright holder")
        self.assertRegex(copyright_file, rf"(?m)^Copyright: {re.escape(holder.group(1))}$")

        # lintian reads DEP-5 only in a source package's debian/copyright:
        # a source package holding nothing else, checked for its copyright alone.
        for tool in ("lintian", "dpkg-source"):
            if shutil.which(tool) is None:
                self.skipTest(f"{tool} is not installed (scripts/test.sh installs it)")
        work = make_temp_dir()
        self.addCleanup(remove_tree, work)
        debian = os.path.join(work, "cairn", "debian")
        os.makedirs(os.path.join(debian, "source"))
        write_file(os.path.join(debian, "source", "format"), b"3.0 (native)\n")
        write_file(os.path.join(debian, "copyright"), copyright_file.encode())
        write_file(os.path.join(debian, "control"),
                   b"Source: cairn\nMaintainer: " + deb_field(deb, "Maintainer").encode() +
                   b"\n\nPackage: cairn\nArchitecture: any\nDescription: "
                   + deb_field(deb, "Description").encode() + b"\n")
        write_file(os.path.join(debian, "changelog"),
                   f"cairn ({project_version()}) UNRELEASED; urgency=medium\n\n  * Checked.\n\n"
                   f" -- {deb_field(deb, 'Maintainer')}  Fri, 25 Dec 2026 12:00:00 +0000\n".encode())
        write_file(os.path.join(debian, "rules"), b"#!/usr/bin/make -f\n%:\n\tdh $@\n", mode=0o755)
        p = subprocess.run(["dpkg-source", "-b", "cairn"], cwd=work, capture_output=True,
                           timeout=120, stdin=subprocess.DEVNULL)
        self.assertEqual(p.returncode, 0, (p.stdout + p.stderr).decode("utf-8", "replace"))
        dsc = glob.glob(os.path.join(work, "cairn_*.dsc"))
        self.assertEqual(len(dsc), 1, f"dpkg-source made {dsc}")
        tags, out = lintian_tags(dsc[0], "-C", "debian/copyright,debian/copyright/dep5,"
                                 "debian/copyright/dep5/components")
        self.assertEqual(tags, set(), out)


class DebianPackageOnThisMachine(unittest.TestCase):
    """As root, on the machine's own root: `apt-get install ./cairn_*.deb`,
    then `man cairn`, then `apt-get remove cairn`, leaving the machine as it
    was."""

    def test_installs_shows_its_manual_and_removes_cleanly(self):
        if not IS_ROOT:
            self.skipTest("installing a package on this machine needs root")
        deb = built_package(self)
        for tool in ("apt-get", "dpkg-query"):
            if shutil.which(tool) is None:
                self.skipTest(f"{tool} is not installed")
        before = package_status()
        if before:
            self.skipTest(f"a cairn package is on this machine ({before}); the test leaves it alone")
        for path in sorted(PACKAGED):
            if os.path.lexists(path):
                self.skipTest(f"{path} exists outside any cairn package; installing would replace it")
        # Directories the package would add, so that removing it must take them away.
        new_dirs = set()
        for path in PACKAGED:
            d = os.path.dirname(path)
            while not os.path.lexists(d):
                new_dirs.add(d)
                d = os.path.dirname(d)

        env = dict(env_utc(), DEBIAN_FRONTEND="noninteractive")

        def apt(*args, cwd=None):
            p = subprocess.run(["apt-get", "-y", *args], cwd=cwd, env=env, capture_output=True,
                               timeout=300, stdin=subprocess.DEVNULL)
            self.assertEqual(p.returncode, 0, (p.stdout + p.stderr).decode("utf-8", "replace"))

        def purge_if_left():
            if package_status():
                subprocess.run(["dpkg", "--purge", "cairn"], env=env, capture_output=True,
                               timeout=300, stdin=subprocess.DEVNULL)
        self.addCleanup(purge_if_left)

        apt("install", "./" + os.path.basename(deb), cwd=os.path.dirname(deb))
        version = project_version()
        self.assertEqual(package_status(), f"installed {version}-1")
        assert_fails_with(self, subprocess.run(["/usr/bin/cairn"], env=env_utc(), capture_output=True,
                                               timeout=60, stdin=subprocess.DEVNULL),
                          "Missing arguments")
        with self.subTest("hardening-check"):
            assert_hardened(self, "/usr/bin/cairn", build_dir_of(CAIRN))
        with self.subTest("man cairn"):
            if dpkg_excludes("/usr/share/man/man1/cairn.1.gz"):
                self.skipTest("dpkg's configuration here leaves manual pages out")
            if shutil.which("man") is None:
                self.skipTest("man-db is not installed (scripts/test.sh installs it)")
            man = subprocess.run(["man", "cairn"], env=dict(env, MANPAGER="cat", MANWIDTH="80"),
                                 capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
            text = man.stdout.decode("utf-8", "replace")
            self.assertEqual(man.returncode, 0, man.stderr)
            self.assertIn("cairn - write a directory tree into a tar archive", text)
            self.assertRegex(text, rf"\ncairn {re.escape(version)}\s+\d{{4}}-\d\d-\d\d\s+CAIRN\(1\)\n")

        apt("remove", "cairn")
        self.assertEqual(package_status(), "", "dpkg still knows the package")
        left = sorted(p for p in PACKAGED | new_dirs if os.path.lexists(p))
        self.assertEqual(left, [], "left behind by apt-get remove")


if __name__ == "__main__":
    unittest.main()
