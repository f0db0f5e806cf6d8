#!/usr/bin/env python3
"""Prints the benchmark figures and the ratios against the targets from the
files bench.sh leaves in its results directory: one section for each part
that ran (create/, extract/, sparse/, scaling/, cold/, workloads/,
replace/, memory/)."""

import json
import os
import statistics
import sys

SMALL_FILES = 50000
CREATE_TARGETS = {"small": 0.9, "big": 0.8}
EXTRACT_TARGETS = {"small": 0.85, "big": 0.6}
# Small-file tree against GNU tar, on all CPUs and on two.
SCALING_TARGETS = {"create-all": 0.35, "create-two": 0.6, "extract-all": 0.3, "extract-two": 0.6}
SPARSE_TARGET = 1.0
SPARSE_DU_TOLERANCE = 0.10
# With worker threads the bound is 64 MiB (one CPU: still about 4 MiB).
MEMORY_LIMIT_KIB = 65536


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


def time_table(t, targets):
    """Prints cairn against GNU tar for each tree; names are TOOL-TREE."""
    print(f"{'tree':<7} {'cairn mean ± sd':>16} {'GNU tar mean ± sd':>18} {'ratio':>6}"
          f" {'median ratio':>12}  target")
    for tree, target in targets.items():
        c, g = t[f"cairn-{tree}"], t[f"gnutar-{tree}"]
        ratio = c["mean"] / g["mean"]
        verdict = "met" if ratio <= target else "MISSED"
        print(f"{tree:<7} {c['mean']:8.3f} ± {c['stddev']:.3f} {g['mean']:10.3f} ± "
              f"{g['stddev']:.3f} {ratio:6.3f} {c['median'] / g['median']:12.3f}"
              f"  <= {target} {verdict}")
        print(f"{'':<7} median: cairn {c['median']:.3f}, GNU tar {g['median']:.3f}; "
              f"user/system: cairn {c['user']:.3f}/{c['system']:.3f}, "
              f"GNU tar {g['user']:.3f}/{g['system']:.3f}")


def memory_table(results, trees):
    """Prints the resident-set ranges; returns cairn's {tree: (lo, hi)}."""
    print("Peak memory (maximum resident set over the runs, KiB, smallest-largest)")
    print(f"{'tree':<7} {'cairn':>11} {'GNU tar':>11}")
    mem = {}
    for tree in trees:
        mem[tree] = peak_kib(results, "cairn", tree)
        g = peak_kib(results, "gnutar", tree)
        print(f"{tree:<7} {mem[tree][0]:5d}-{mem[tree][1]:<5d} {g[0]:5d}-{g[1]:<5d}")
    under = all(v[1] < MEMORY_LIMIT_KIB for v in mem.values())
    print(f"cairn under {MEMORY_LIMIT_KIB // 1024} MiB: {'met' if under else 'MISSED'}")
    return mem


def heap_line(results, trees):
    heap = {tree: massif_peak(results, tree) for tree in trees}
    if None not in heap.values():
        print("cairn heap peak (massif): " +
              ", ".join(f"{tree} {heap[tree]} B" for tree in trees))


def calls_table(results, name, members, unit, minimum=1):
    """Prints both tools' system calls from strace-TOOL-NAME.txt, per member."""
    c = strace_counts(os.path.join(results, f"strace-cairn{name}.txt"))
    g = strace_counts(os.path.join(results, f"strace-gnutar{name}.txt"))
    def fmt(calls):
        return f"{calls / members:8.3f}" if members > 1 else f"{calls:8d}"

    names = sorted((set(c) | set(g)) - {"total"},
                   key=lambda n: -(c.get(n, 0) + g.get(n, 0)))
    scope = f"per {unit}, {members} in all" if members > 1 else "calls in all"
    print(f"{'syscall':<18} {'cairn':>8} {'GNU tar':>8}   ({scope})")
    for n in names:
        if max(c.get(n, 0), g.get(n, 0)) >= max(members // 100, minimum):
            print(f"{n:<18} {fmt(c.get(n, 0))} {fmt(g.get(n, 0))}")
    print(f"{'total':<18} {fmt(c['total'])} {fmt(g['total'])}")


def create_section(results):
    print("== Creation time (hyperfine; seconds)")
    time_table(times(results), CREATE_TARGETS)
    print()
    mem = memory_table(results, ("empty", "small", "big"))
    (blo, bhi), (elo, ehi) = mem["big"], mem["empty"]
    same = blo <= ehi and elo <= bhi
    print(f"resident size, 2 GiB file vs empty tree: {'ranges overlap' if same else 'ranges apart'}")
    heap_line(results, ("empty", "big"))
    print()
    print("System calls on the small-file tree (500 directories add their own)")
    calls_table(results, "", SMALL_FILES, "file")


def extract_section(results):
    print("== Extraction time (hyperfine; seconds)")
    t = times(results)
    time_table(t, EXTRACT_TARGETS)
    plain = t.get("gnutar-plain-small")
    if plain:
        c = t["cairn-small"]
        print(f"GNU tar without owner, mode and times (--no-same-owner --no-same-permissions -m):"
              f" {plain['mean']:.3f} ± {plain['stddev']:.3f}, median {plain['median']:.3f};"
              f" cairn/it {c['mean'] / plain['mean']:.3f} (median {c['median'] / plain['median']:.3f})")
    interleaved = os.path.join(results, "interleaved.json")
    if os.path.exists(interleaved):
        with open(interleaved) as f:
            rounds = json.load(f)
        c, g, p = rounds["cairn-small"], rounds["gnutar-small"], rounds["gnutar-plain-small"]
        ratio = statistics.median(a / b for a, b in zip(c, g))
        verdict = "met" if ratio <= EXTRACT_TARGETS["small"] else "MISSED"
        print(f"small tree in {len(c)} interleaved rounds: medians cairn {statistics.median(c):.3f},"
              f" GNU tar {statistics.median(g):.3f}, plain GNU tar {statistics.median(p):.3f};"
              f" median of round ratios cairn/GNU tar {ratio:.3f} ({verdict}),"
              f" cairn/plain {statistics.median(a / b for a, b in zip(c, p)):.3f}")
    print()
    memory_table(results, ("empty", "small", "big"))
    heap_line(results, ("empty", "big"))
    print()
    with open(os.path.join(results, "members-small.txt")) as f:
        members = int(f.read())
    print("System calls extracting the small-file tree")
    calls_table(results, "-small", members, "member")


def sparse_section(results):
    print("== Sparse extraction, 4 GiB file with 64 MiB of data (hyperfine; seconds)")
    time_table(times(results), {"sparse": SPARSE_TARGET})
    print()
    with open(os.path.join(results, "du.txt")) as f:
        du = {k: int(v) for k, v in (line.split() for line in f if line.strip())}
    off = abs(du["cairn"] - du["gnutar"]) / du["gnutar"]
    verdict = "met" if off <= SPARSE_DU_TOLERANCE else "MISSED"
    print(f"disk usage (du -k): cairn {du['cairn']}, GNU tar {du['gnutar']}, source "
          f"{du['source']}, archive {du['archive']}; cairn vs GNU tar {100 * off:.1f}% apart"
          f" (within 10%: {verdict})")
    print()
    memory_table(results, ("sparse",))
    heap_line(results, ("sparse",))
    print()
    print("System calls extracting the sparse file")
    calls_table(results, "-sparse", 1, "file", minimum=10)


def ratio_section(results, title, pairs):
    """Each command's mean and median, and its ratio to the GNU tar command
    `pairs` names for it (None: no ratio)."""
    t = times(results)
    print(title)
    print("| command | mean (s) | median (s) | ratio to GNU tar (mean) |")
    print("|---|---|---|---|")
    for name, r in t.items():
        ref = pairs(name)
        ratio = f"{r['mean'] / t[ref]['mean']:.3f}" if ref in t and ref != name else ""
        print(f"| {name} | {r['mean']:.3f} ± {r['stddev']:.3f} | {r['median']:.3f} | {ratio} |")


def scaling_section(results):
    ratio_section(results, "Scaling over CPUs, small-file tree (taskset -c LIST)",
                  lambda n: n.split("-cpus-")[0] + "-gnutar" if "-cpus-" in n else None)
    rounds = {}
    for direction in ("create", "extract"):
        interleaved = os.path.join(results, f"interleaved-{direction}.json")
        if not os.path.exists(interleaved):
            return
        with open(interleaved) as f:
            rounds.update(json.load(f))
    print(f"In {len(rounds['create-gnutar'])} interleaved rounds a direction, medians (s) and"
          " the median of the per-round ratios to GNU tar:")
    for name, target in SCALING_TARGETS.items():
        ref = rounds[name.split("-")[0] + "-gnutar"]
        ratio = statistics.median(a / b for a, b in zip(rounds[name], ref))
        verdict = "met" if ratio <= target else "MISSED"
        print(f"  {name}: {statistics.median(rounds[name]):.3f} against"
              f" {statistics.median(ref):.3f}, {ratio:.3f} (target {target}: {verdict})")


def cold_section(results):
    ratio_section(results, "Creation with the page cache dropped before each run",
                  lambda n: n.replace("cairn", "gnutar"))


def workloads_section(results):
    ratio_section(results, "Medium-file and deep trees",
                  lambda n: n.replace("cairn", "gnutar"))
    peaks = []
    for name in sorted(os.listdir(results)):
        if name.startswith("mem-"):
            with open(os.path.join(results, name)) as f:
                peaks += [int(line) for line in f if line.strip().isdigit()]
    if peaks:
        verdict = "met" if max(peaks) <= MEMORY_LIMIT_KIB else "MISSED"
        print(f"largest peak resident size of cairn: {max(peaks)} KiB (bound 64 MiB: {verdict})")


def replace_section(results):
    ratio_section(results, "Extraction where the names are taken",
                  lambda n: n.replace("cairn", "gnutar"))
    kib = {}
    for tool in ("cairn", "gnutar"):
        with open(os.path.join(results, f"mem-dirs-{tool}.txt")) as f:
            kib[tool] = int(f.read().split()[0])
    verdict = "met" if kib["cairn"] <= MEMORY_LIMIT_KIB else "MISSED"
    print(f"1,000,000 directory members, peak resident size: cairn {kib['cairn']} KiB, "
          f"GNU tar {kib['gnutar']} KiB (bound 64 MiB: {verdict})")


def memory_section(results):
    print("Extraction of 3,000,000 one-byte files in 3,000 directories,"
          " peak resident size")
    for label, cpus in (("all", "all CPUs"), ("one", "one CPU")):
        path = os.path.join(results, f"mem-{label}.txt")
        if not os.path.exists(path):
            continue
        with open(path) as f:
            kib = int(f.read().split()[0])
        verdict = "met" if kib <= MEMORY_LIMIT_KIB else "MISSED"
        print(f"  {cpus}: {kib} KiB (bound 64 MiB: {verdict})")


def main():
    results = sys.argv[1]
    # (part, what its results directory holds once it ran, its section)
    sections = (("create", "time.json", create_section),
                ("extract", "time.json", extract_section),
                ("sparse", "time.json", sparse_section),
                ("scaling", "time.json", scaling_section),
                ("cold", "time.json", cold_section),
                ("workloads", "time.json", workloads_section),
                ("replace", "time.json", replace_section),
                ("memory", "mem-all.txt", memory_section))
    first = True
    for name, marker, section in sections:
        path = os.path.join(results, name)
        if not os.path.exists(os.path.join(path, marker)):
            continue
        if not first:
            print()
        first = False
        section(path)


if __name__ == "__main__":
    main()
