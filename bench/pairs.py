#!/usr/bin/env python3
"""Reads the "pair A_MS B_MS" lines that bench/startup_time writes to stderr
and prints, for A against B: the median of the differences A - B with a 95 %
bootstrap interval, and the ratio of the medians.

    bench/startup_time 100 A -- B 2>&1 >/dev/null | bench/pairs.py
"""
import random
import statistics
import sys

pairs = [tuple(map(float, line.split()[1:3])) for line in sys.stdin if line.startswith("pair ")]
if not pairs:
    sys.exit("pairs.py: no pairs on stdin")
diffs = [a - b for a, b in pairs]
rng = random.Random(15)
boot = sorted(statistics.median(rng.choices(diffs, k=len(diffs))) for _ in range(2000))
a = statistics.median(p[0] for p in pairs)
b = statistics.median(p[1] for p in pairs)
print(f"pairs={len(pairs)} median_a_ms={a:.1f} median_b_ms={b:.1f} ratio={a / b:.3f} "
      f"diff_ms={statistics.median(diffs):+.1f} interval_ms=[{boot[50]:+.1f}, {boot[1949]:+.1f}]")
