"""End-to-end tests of the names a header keeps when a member's name or link
target goes into a pax record: readers that ignore pax records (npm's tar,
MirBSD pax, GNU cpio, unar) must still get every member under a name of its
own, the end of its real one, while GNU tar, bsdtar and Python's tarfile
take the records and give back the tree as before. Where shortening makes
two such names alike, the later one is varied, and GNU cpio, reading the
archive as plain ustar, makes every file.

Each table row names an entry of the tree and the prefix and name fields
(or link target field) its header must hold, beside the record that holds
the whole value."""

import os
import subprocess
import unittest

from e2e_longnames import GNU_MAGIC, LONG_TARGET, USTAR_MAGIC, RoundTrip, Tree
from e2e_util import (IS_ROOT, RawArchive, TempDirCase, all_cpus, assert_succeeds, env_utc,
                      run_cairn)

ACCENTS = "é".encode() * 60  # 120 bytes, one element
P151, R100 = b"p" * 151, b"r" * 100
S, T, U = b"s" * 99, b"t" * 99, b"u" * 99
F20, G150 = b"f" * 20, b"g" * 130 + b"h" * 20
STU = S + b"/" + T + b"/" + U
ELEMENTS_TARGET = b"a/" * 60 + b"target"  # 126 bytes


def pax_records(body):
    """The records of a pax body, keyword to value, raw bytes."""
    out = {}
    pos = 0
    while pos < len(body):
        space = body.index(b" ", pos)
        end = pos + int(body[pos:space])
        key, _, value = body[space + 1:end - 1].partition(b"=")
        out[key] = value
        pos = end
    return out


def members_ignoring_pax(test, path):
    """Every member as a reader that ignores pax records sees it, with what
    the record before it says: dicts of "name" (the prefix joined as ustar
    does, not under the GNU magic, where it is no prefix), "linkname",
    "magic", "typeflag", and "records"."""
    with open(path, "rb") as f:
        raw = RawArchive(f.read())
    test.assertFalse(raw.cut)
    test.assertTrue(raw.marker)
    out = []
    records = {}
    for m in raw.members:
        if m["typeflag"] == b"x":
            records = pax_records(m["content"])
            continue
        magic = (m["magic"], m["version"])
        name = m["name"]
        if magic == USTAR_MAGIC and m["prefix"]:
            name = m["prefix"] + b"/" + name
        out.append({"name": name, "fields": (m["prefix"], m["name"]), "linkname": m["linkname"],
                    "magic": magic, "typeflag": m["typeflag"], "records": records})
        records = {}
    return out


class HeaderNames(RoundTrip):
    """Builds the tree of NAMES and LINKS in src and archives it; each header
    must hold what its row says. Mixed into a TempDirCase."""

    INVALID_UTF8 = True
    MAGIC = USTAR_MAGIC
    OWNER = None  # of the top directory
    # (what, path in src, "dir" or file content, in a "path" record, prefix
    # field, name field), made in order
    NAMES = []
    # (what, path in src, target, in a "linkpath" record, link target field)
    LINKS = []

    def setUp(self):
        super().setUp()
        t = Tree(os.path.join(self.tmp, "src"))
        if self.OWNER is not None:
            t.owner(*self.OWNER)
        for _, rel, content, _, _, _ in self.NAMES:
            if content == "dir":
                t.dir(rel)
            else:
                t.file(rel, content)
        for _, rel, target, _, _ in self.LINKS:
            t.symlink(rel, target)
        t.set_times()
        self.archive_tree()
        self.members = members_ignoring_pax(self, self.archive)
        self.by_name = {m["records"].get(b"path", m["name"]): m for m in self.members}

    def test_names_in_the_header_and_the_record(self):
        for what, rel, _, record, prefix, name in self.NAMES:
            with self.subTest(what):
                m = self.by_name[b"src/" + rel]
                self.assertEqual(m["magic"], self.MAGIC)
                self.assertEqual(m["fields"], (prefix, name))
                self.assertEqual(m["records"].get(b"path"), b"src/" + rel if record else None)

    def test_link_targets_in_the_header_and_the_record(self):
        for what, rel, target, record, field in self.LINKS:
            with self.subTest(what):
                m = self.by_name[b"src/" + rel]
                self.assertEqual(m["linkname"], field)
                self.assertEqual(m["records"].get(b"linkpath"), target if record else None)

    def test_a_reader_ignoring_pax_records_gets_every_member(self):
        # Each member under a name of its own that ends its real one, and a
        # link under the end of its target.
        real = [m["records"].get(b"path", m["name"]) for m in self.members]
        self.assertEqual(set(real), {b"src"} | {b"src/" + k for k in self.before if k != b"."})
        shown = [m["name"] for m in self.members]
        self.assertEqual(len(set(shown)), len(shown), shown)
        for m, name in zip(self.members, real):
            with self.subTest(name=name[-60:]):
                self.assertNotEqual(m["name"], b"")
                self.assertTrue(name.endswith(m["name"]))
                self.assertFalse(m["name"].startswith(b"/"))
                if m["typeflag"] == b"2":
                    target = m["records"].get(b"linkpath", m["linkname"])
                    self.assertNotEqual(m["linkname"], b"")
                    self.assertTrue(target.endswith(m["linkname"]))


class UstarHeaderNamesTest(HeaderNames, TempDirCase):
    """Every header carries the ustar magic: a name beside a record may be
    split between the prefix and name fields, up to 256 bytes."""

    NAMES = [
        ("non-ASCII: raw", "café".encode(), b"cafe", True, b"", "src/café".encode()),
        ("not UTF-8: raw", b"\xff\xfe", b"ff", True, b"", b"src/\xff\xfe"),
        # 50 of its 60 two-byte characters.
        ("non-ASCII, an element over 100 bytes: its last bytes", ACCENTS, "dir", True, b"",
         "é".encode() * 50),
        ("non-ASCII, split", ACCENTS + b"/f", b"f", True, b"src/" + ACCENTS, b"f"),
        ("155 bytes, its last element over 100 bytes: its last bytes", P151, "dir", True, b"",
         b"p" * 100),
        ("256 bytes: split, no record", P151 + b"/" + R100, b"256", False, b"src/" + P151, R100),
        ("103 bytes: split, no record", S, "dir", False, b"src", S),
        ("203 bytes: split, no record", S + b"/" + T, "dir", False, b"src/" + S, T),
        ("over 256: its last elements, split", STU, "dir", True, T, U),
        ("over 256, a file", STU + b"/" + F20, b"deep", True, U, F20),
        ("over 256, its last element over 100 bytes", STU + b"/" + G150, b"long", True, b"",
         G150[-100:]),
    ]
    LINKS = [
        ("long target: its last elements", b"lnk-elements", ELEMENTS_TARGET, True,
         b"a/" * 47 + b"target"),
        ("long target, its last element over 100 bytes", b"lnk-long", LONG_TARGET, True,
         b"z" * 100),
        ("non-ASCII target: raw", b"lnk-utf8", "café/ü".encode(), True, "café/ü".encode()),
        ("target not UTF-8: raw", b"lnk-bad", b"\xff\x80", True, b"\xff\x80"),
        ("100-byte target, no record", b"lnk-100", b"t/" * 50, False, b"t/" * 50),
    ]


@unittest.skipUnless(IS_ROOT, "an owner above 2097151 needs chown, so root")
class GnuHeaderNamesTest(HeaderNames, TempDirCase):
    """The top directory's owner needs base-256, so every header carries the
    GNU magic, under which tars ignore the prefix field: a name beside a
    record fits the name field alone."""

    MAGIC = GNU_MAGIC
    OWNER = (3000000, 4294967294)
    W40, V40 = b"w" * 40, b"v" * 40
    NAMES = [
        ("non-ASCII: raw", "ñandú".encode(), b"n", True, b"", "src/ñandú".encode()),
        ("not UTF-8: raw", b"\xfe", b"fe", True, b"", b"src/\xfe"),
        ("155 bytes, one element over 100 bytes: its last bytes", P151, "dir", True, b"",
         b"p" * 100),
        ("256 bytes: its last element", P151 + b"/" + R100, b"256", True, b"", R100),
        ("103 bytes: its last element", S, "dir", True, b"", S),
        ("203 bytes", S + b"/" + T, "dir", True, b"", T),
        ("over 256", STU, "dir", True, b"", U),
        ("over 256, a file", STU + b"/" + F20, b"deep", True, b"", F20),
        ("over 256", STU + b"/" + W40, "dir", True, b"", W40),
        ("over 256: two elements fit", STU + b"/" + W40 + b"/" + V40, b"v", True, b"",
         W40 + b"/" + V40),
    ]
    LINKS = [
        ("long target: its last elements", b"lnk-elements", ELEMENTS_TARGET, True,
         b"a/" * 47 + b"target"),
        ("long target, its last element over 100 bytes", b"lnk-long", LONG_TARGET, True,
         b"z" * 100),
    ]


class CollidingHeaderNamesTest(RoundTrip, TempDirCase):
    """Four files whose paths differ only past the 256 bytes the fields can
    hold: all four are shortened to the same name, so three get a mark in
    their last element, in the same directory."""

    TOPS = [c * 200 for c in (b"a", b"b", b"c", b"d")]
    TAIL = b"s" * 99 + b"/" + b"t" * 99

    def setUp(self):
        super().setUp()
        t = Tree(os.path.join(self.tmp, "src"))
        for top in self.TOPS:
            t.dirs([top] + self.TAIL.split(b"/"))
            t.file(top + b"/" + self.TAIL + b"/notes.txt", top[:1] * 3)
        t.set_times()
        self.archive_tree()

    def test_names_shown_are_distinct_and_stay_in_one_directory(self):
        members = members_ignoring_pax(self, self.archive)
        shown = [m["name"] for m in members]
        self.assertEqual(len(set(shown)), len(shown), [n[-24:] for n in shown])
        files = [m for m in members if m["typeflag"] == b"0"]
        self.assertEqual(len(files), 4)
        self.assertEqual(files[0]["fields"], (b"t" * 99, b"notes.txt"))
        for m in files[1:]:
            self.assertEqual(m["fields"][0], b"t" * 99)
            self.assertRegex(m["fields"][1], rb"\Anotes~[0-9a-f]{8}\.txt\Z")
        # The same names however many CPUs run.
        assert_succeeds(self, run_cairn(["-cf", "one.tar", "src"], cwd=self.tmp, cpus="0"))
        assert_succeeds(self, run_cairn(["-cf", "all.tar", "src"], cwd=self.tmp,
                                        cpus=all_cpus()))
        self.assertEqual(members_ignoring_pax(self, os.path.join(self.tmp, "one.tar")), members)
        self.assertEqual(members_ignoring_pax(self, os.path.join(self.tmp, "all.tar")), members)

    def test_gnu_cpio_makes_every_file(self):
        # cpio takes the headers alone, prefix and all, and makes the
        # extended header members as files too.
        out = os.path.join(self.tmp, "out-cpio")
        os.mkdir(out)
        with open(self.archive, "rb") as f:
            subprocess.run(["cpio", "-idm", "-H", "ustar"], cwd=out, stdin=f, env=env_utc(),
                           capture_output=True, check=True, timeout=60)
        made = {}
        for dirpath, _, filenames in os.walk(os.fsencode(out)):
            for n in filenames:
                if n.startswith(b"notes"):
                    with open(os.path.join(dirpath, n), "rb") as f:
                        made[os.path.relpath(os.path.join(dirpath, n), os.fsencode(out))] = f.read()
        self.assertEqual(sorted(made.values()), [b"aaa", b"bbb", b"ccc", b"ddd"])
        self.assertEqual({os.path.dirname(p) for p in made}, {b"t" * 99})


if __name__ == "__main__":
    unittest.main()
