#!/usr/bin/env python3
"""Writes peer_members.tsv: what each peer-made archive in
tests/fuzz/corpus/reader holds, as Python's tarfile reads it. Run it when the
corpus changes and review the diff by eye; golden_test.cc reads the archives
through cairn's reader and compares, so reading these dialects does not
depend on the peers installed where the tests run.

One line per member, tab-separated: archive, name, typeflag (NUL for a zero
byte), size, SHA-256 of the content with holes expanded ("-" but for
regular files), link target ("-" for none). A line with a seventh field is
cairn's reading where it rightly differs from tarfile's, and that field says
why; such lines are written by hand and survive a rerun.

    python3 tests/golden/make_peer_members.py
"""

import glob
import hashlib
import os
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "..", "fuzz", "corpus", "reader")
OUT = os.path.join(HERE, "peer_members.tsv")
# What tests/fuzz/make_corpus.sh makes with GNU tar, bsdtar and tarfile;
# cairn's own archives and the hand-made edge inputs are no peer's view.
PEER_PREFIXES = ("gnu-", "bsdtar-", "py-")
REGULAR = (tarfile.REGTYPE, tarfile.AREGTYPE, tarfile.CONTTYPE, tarfile.GNUTYPE_SPARSE)

HEADER = """\
# What the peer-made archives in tests/fuzz/corpus/reader hold, from
# tests/golden/make_peer_members.py (Python's tarfile); checked by
# golden_test.cc. Fields: archive, name, typeflag, size, sha256, link target
# [, why cairn's reading differs from tarfile's, on lines kept by hand].
"""


def member_line(archive, t, m):
    typeflag = "NUL" if m.type == b"\0" else m.type.decode()
    digest = "-"
    if m.type in REGULAR:
        data = t.extractfile(m).read()
        assert len(data) == m.size, m.name
        digest = hashlib.sha256(data).hexdigest()
    fields = [archive, m.name, typeflag, str(m.size), digest, m.linkname or "-"]
    assert not any("\t" in f or "\n" in f for f in fields), fields
    return fields


def main():
    # Hand-kept lines by archive and position: the name may be what differs.
    kept = {}
    if os.path.exists(OUT):
        with open(OUT, encoding="utf-8") as f:
            seen = {}
            for line in f:
                if line.startswith("#"):
                    continue
                fields = line.rstrip("\n").split("\t")
                i = seen[fields[0]] = seen.get(fields[0], -1) + 1
                if len(fields) == 7:
                    kept[(fields[0], i)] = fields
    lines = []
    for path in sorted(glob.glob(os.path.join(CORPUS, "*"))):
        archive = os.path.basename(path)
        if not archive.startswith(PEER_PREFIXES):
            continue
        with tarfile.open(path, encoding="utf-8") as t:
            for i, m in enumerate(t.getmembers()):
                fields = member_line(archive, t, m)
                lines.append(kept.get((archive, i), fields))
    with open(OUT, "w", encoding="utf-8") as f:
        f.write(HEADER)
        for fields in lines:
            f.write("\t".join(fields) + "\n")


if __name__ == "__main__":
    main()
