#!/usr/bin/env python3
"""Extracts every archive in a directory with cairn and with GNU tar, each
into an empty directory, and compares what they made: the same directories
and the same regular files, byte for byte. Run by hand, not by ctest:

    tests/peer_corpus.py CORPUS_DIR [CAIRN]

CAIRN defaults to build/cairn. cairn makes symbolic links, devices and FIFOs
empty regular files, so those count as equal to an empty file. A path that
GNU tar made a hard link (a link count above 1) and cairn an empty file is
reported apart, as a hard-link difference. Prints one line per archive and
a summary; exits 1 when any archive differs in another way."""

import os
import shutil
import subprocess
import sys
import tempfile

from e2e_util import dirs_and_files


def run(cmd, cwd):
    env = dict(os.environ, TZ="UTC", PWD=cwd)
    p = subprocess.run(cmd, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=300)
    return p.returncode, (p.stderr.decode(errors="replace").strip().splitlines() or [""])[-1]


def compare(archive, cairn, work):
    mine = os.path.join(work, "cairn")
    theirs = os.path.join(work, "gnu")
    os.mkdir(mine)
    os.mkdir(theirs)
    my_rc, my_msg = run([cairn, "-xf", archive], mine)
    gnu_rc, gnu_msg = run(["tar", "-xf", archive], theirs)
    got, _ = dirs_and_files(mine)
    want, linked = dirs_and_files(theirs)
    hard, other = [], []
    for rel in sorted(set(got) | set(want)):
        g, w = got.get(rel), want.get(rel)
        if isinstance(w, int):
            w = b""
        if g == w:
            continue
        if g == b"" and rel in linked:
            hard.append(rel)
            continue
        describe = lambda e: ("missing" if e is None else "dir" if e == "dir" else
                              "special" if isinstance(e, int) else "%d bytes" % len(e))
        other.append("%s: cairn %s, GNU tar %s" % (rel, describe(g), describe(w)))
    return my_rc, my_msg, gnu_rc, gnu_msg, hard, other


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    corpus = sys.argv[1]
    cairn = os.path.abspath(sys.argv[2] if len(sys.argv) == 3 else "build/cairn")
    differing = 0
    for name in sorted(os.listdir(corpus)):
        archive = os.path.abspath(os.path.join(corpus, name))
        if not os.path.isfile(archive):
            continue
        work = tempfile.mkdtemp(prefix="peer-corpus-")
        try:
            my_rc, my_msg, gnu_rc, gnu_msg, hard, other = compare(archive, cairn, work)
        finally:
            subprocess.run(["chmod", "-R", "u+rwx", work], capture_output=True)
            shutil.rmtree(work)
        if my_rc == 0 and gnu_rc == 0:
            verdict = "same" if not other else "DIFFERS"
        elif my_rc != 0 and gnu_rc != 0:
            verdict = "both fail" if not other else "both fail, trees differ"
        elif my_rc != 0:
            verdict = "only cairn fails"
        else:
            verdict = "only GNU tar fails"
        if verdict not in ("same", "both fail"):
            differing += 1
        print("%-55s %s" % (name, verdict))
        if my_rc != 0:
            print("    cairn: %s" % my_msg)
        if gnu_rc != 0:
            print("    GNU tar (exit %d): %s" % (gnu_rc, gnu_msg))
        for line in other:
            print("    " + line)
        if hard:
            print("    hard links, empty in cairn: " + ", ".join(hard))
    print("%d archives differ beyond hard links" % differing)
    sys.exit(1 if differing else 0)


if __name__ == "__main__":
    main()
