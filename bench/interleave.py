#!/usr/bin/env python3
"""Times commands in interleaved rounds: each round runs every command once,
each after its own preparation, in an order shuffled with a fixed seed.
hyperfine runs all of one command's runs before the next command's, so load
that comes and goes on a shared machine can favour one tool; within a round
both tools meet the same load, and the median of the per-round ratios is
steadier.

Usage: interleave.py ROUNDS OUT.json NAME PREPARE COMMAND [NAME PREPARE COMMAND ...]
PREPARE runs through sh -c, untimed; COMMAND is split into words and timed.
The first round is a warmup and is not recorded."""

import json
import random
import shlex
import subprocess
import sys
import time


def main():
    rounds = int(sys.argv[1])
    out = sys.argv[2]
    triples = sys.argv[3:]
    if len(triples) % 3 != 0 or not triples:
        sys.exit("expected NAME PREPARE COMMAND triples")
    commands = [(triples[i], triples[i + 1], shlex.split(triples[i + 2]))
                for i in range(0, len(triples), 3)]
    rng = random.Random(1)
    times = {name: [] for name, _, _ in commands}
    for r in range(rounds + 1):
        order = list(commands)
        rng.shuffle(order)
        for name, prepare, argv in order:
            subprocess.run(["sh", "-c", prepare], check=True)
            start = time.perf_counter()
            subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
            elapsed = time.perf_counter() - start
            if r > 0:
                times[name].append(elapsed)
    with open(out, "w") as f:
        json.dump(times, f)


if __name__ == "__main__":
    main()
