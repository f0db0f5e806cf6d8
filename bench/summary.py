#!/usr/bin/env python3
"""Prints the benchmark figures and the ratios against the targets from the
files bench.sh leaves in its results directory."""

import json
import os
import sys

SMALL_FILES = 50000
TIME_TARGETS = {"small": 0.9, "big": 0.8}
MEMORY_LIMIT_KIB = 4096


def times(results):
    with open(os.path.join(results, "time.json")) as f:
        data = json.load(f)
    return {r["command"]: r for r in data["results"]}


def peak_kib(results, tool, tree):
    """(smallest, largest) maximum resident set over the runs, KiB."""
    with open(os.path.join(results, f"mem-{tool}-{tree}.txt")) as f:
        values = [int(line) for line in f if line.strip().isdigit()]
    return min(values), max(values)


def massif_peak(results, tree):
    path = os.path.join(results, f"massif-{tree}.out")
    if not os.path.exists(path):
        return None
    with open(path) as f:
        return max(int(line.split("=")[1]) for line in f if line.startswith("mem_heap_B="))


def strace_counts(path):
    """syscall -> calls from an `strace -c` summary; 'total' included."""
    counts = {}
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) >= 5 and fields[3].isdigit():
                counts[fields[-1]] = int(fields[3])
    return counts


def main():
    results = sys.argv[1]
    t = times(results)
    print("Creation time (hyperfine; seconds)")
    print(f"{'tree':<6} {'cairn mean ± sd':>16} {'GNU tar mean ± sd':>18} {'ratio':>6}"
          f" {'median ratio':>12}  target")
    for tree, target in TIME_TARGETS.items():
        c, g = t[f"cairn-{tree}"], t[f"gnutar-{tree}"]
        ratio = c["mean"] / g["mean"]
        verdict = "met" if ratio <= target else "MISSED"
        print(f"{tree:<6} {c['mean']:8.3f} ± {c['stddev']:.3f} {g['mean']:10.3f} ± "
              f"{g['stddev']:.3f} {ratio:6.3f} {c['median'] / g['median']:12.3f}"
              f"  <= {target} {verdict}")
        print(f"{'':<6} user/system: cairn {c['user']:.3f}/{c['system']:.3f}, "
              f"GNU tar {g['user']:.3f}/{g['system']:.3f}")

    print()
    print("Peak memory (maximum resident set over the runs, KiB, smallest-largest)")
    print(f"{'tree':<7} {'cairn':>11} {'GNU tar':>11}")
    mem = {}
    for tree in ("empty", "small", "big"):
        mem[tree] = peak_kib(results, "cairn", tree)
        g = peak_kib(results, "gnutar", tree)
        print(f"{tree:<7} {mem[tree][0]:5d}-{mem[tree][1]:<5d} {g[0]:5d}-{g[1]:<5d}")
    under = all(v[1] < MEMORY_LIMIT_KIB for v in mem.values())
    (blo, bhi), (elo, ehi) = mem["big"], mem["empty"]
    same = blo <= ehi and elo <= bhi
    print(f"cairn under 4 MiB: {'met' if under else 'MISSED'}; resident size, 2 GiB file vs "
          f"empty tree: {'ranges overlap' if same else 'ranges apart'}")
    heap = {tree: massif_peak(results, tree) for tree in ("empty", "big")}
    if None not in heap.values():
        print(f"cairn heap peak (massif): empty tree {heap['empty']} B, 2 GiB file "
              f"{heap['big']} B, difference {heap['big'] - heap['empty']} B")

    print()
    print(f"System calls on the small-file tree, per file ({SMALL_FILES} files, "
          "500 directories)")
    c = strace_counts(os.path.join(results, "strace-cairn.txt"))
    g = strace_counts(os.path.join(results, "strace-gnutar.txt"))
    names = sorted((set(c) | set(g)) - {"total"},
                   key=lambda n: -(c.get(n, 0) + g.get(n, 0)))
    print(f"{'syscall':<18} {'cairn':>8} {'GNU tar':>8}")
    for n in names:
        if max(c.get(n, 0), g.get(n, 0)) >= SMALL_FILES // 100:
            print(f"{n:<18} {c.get(n, 0) / SMALL_FILES:8.3f} {g.get(n, 0) / SMALL_FILES:8.3f}")
    print(f"{'total':<18} {c['total'] / SMALL_FILES:8.3f} {g['total'] / SMALL_FILES:8.3f}")


if __name__ == "__main__":
    main()
