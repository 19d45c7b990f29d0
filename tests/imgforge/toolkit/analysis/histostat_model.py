#!/usr/bin/env python3
"""NumPy model of the histogram statistics: for each raw histogram of an image (np.bincount
per part), the pixel count, trunc((Q/N - (P/N)^2) * 2^20 / P^2) and, for 100, 90 ... 50
percent, the first bins from each end whose running sums pass P * j * 0.05.

Usage: histostat_model.py CASEFILE

Each case gives depths (per part, image parts only), width and lines; "samples" holds
little-endian int32 samples in [line][part][pixel] order; "out" the 104 bytes the
statistics add to each entry, entry after entry.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def stats(h):
    n = h.size
    p = float(h.sum())
    q = float((h.astype(np.float64) ** 2).sum())
    if p == 0:
        return [0, 0] + [100, 90, 80, 70, 60, 50] + [0] * 18
    var = int(np.trunc((q / n - (p / n) ** 2) * 1048576.0 / (p * p)))
    lo_run, hi_run = np.cumsum(h.astype(np.float64)), np.cumsum(h[::-1].astype(np.float64))
    pct, mins, maxs = [], [], []
    for j in range(6):
        cut = p * j * 0.05
        pct.append(100 - 10 * j)
        mins.append(int(np.argmax(lo_run > cut)))
        maxs.append(n - 1 - int(np.argmax(hi_run > cut)))
    return [int(p), var] + pct + mins + maxs + [b - a for a, b in zip(mins, maxs)]


def case(name, depths, width, lines, s):
    c = opcases.Case(name=name, depths=depths, width=width, lines=lines)
    out = b""
    for k, d in enumerate(depths):
        out += np.array(stats(np.bincount(s[:, k, :].ravel(), minlength=1 << d)), "<i4").tobytes()
    c.data["samples"] = s.astype("<i4").tobytes()
    c.data["out"] = out
    return c


def main():
    rng = np.random.default_rng(203)
    made = []
    s = np.full((6, 1, 50), 100)
    made.append(case("spike at 100", [8], 50, 6, s))
    s = np.tile(np.arange(256), (4, 1))[:, None, :]
    made.append(case("flat", [8], 256, 4, s))
    s = rng.integers(0, 1 << 16, size=(7, 1, 40))
    made.append(case("16 bits", [16], 40, 7, s))
    s = np.stack([rng.normal(128, 30, (20, 33)).clip(0, 255).astype(int), rng.integers(0, 16, (20, 33)),
                  rng.integers(40, 60, (20, 33))], axis=1)
    made.append(case("three parts, mixed depths", [8, 4, 8], 33, 20, s))
    opcases.write(sys.argv[1], made)


if __name__ == "__main__":
    main()
