#!/usr/bin/env python3
"""SciPy's form of adcontrast's default statistics, the peer of localops_bench.cpp.

Usage: localops_scipy.py IN W H OUT RUNS. IN holds W x H grey bytes. The 5 x 5 mean and
deviation over the pixels inside the image come from uniform_filter (sums divided by the
count inside), and each pixel becomes m + 5 (v - m), rounded half up and clamped, where the
deviation is not 0. Prints the seconds of the best of RUNS runs and writes the last result.
"""
import sys
import time

import numpy as np
from scipy.ndimage import uniform_filter


def adcontrast(a):
    f = a.astype(np.float64)
    count = uniform_filter(np.ones_like(f), 5, mode="constant")
    m = uniform_filter(f, 5, mode="constant") / count
    sq = uniform_filter(f * f, 5, mode="constant") / count
    sigma = np.sqrt(np.maximum(sq - m * m, 0))
    out = np.clip(np.floor(m + 5 * (f - m) + 0.5), 0, 255)
    return np.where(sigma == 0, f, out).astype(np.uint8)


def main():
    path, w, h, out_path, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
    a = np.fromfile(path, dtype=np.uint8).reshape(h, w)
    best, out = None, None
    for _ in range(runs):
        t = time.perf_counter()
        out = adcontrast(a)
        dt = time.perf_counter() - t
        best = dt if best is None else min(best, dt)
    out.tofile(out_path)
    print(best)


if __name__ == "__main__":
    main()
