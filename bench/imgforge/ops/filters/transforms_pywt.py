#!/usr/bin/env python3
"""PyWavelets' wavedec2, the peer of transforms_bench.cpp's wavelet runs.

Usage: transforms_pywt.py IN W H WAVELET LEVELS RUNS OUT. IN holds W x H grey bytes,
taken as float32 samples. Times pywt.wavedec2 alone (mode "symmetric", the transform
only), prints the seconds of the best of RUNS runs and writes the last run's deepest
approximation band (float64) to OUT.
"""
import sys
import time

import numpy as np
import pywt


def main():
    path, w, h, wavelet, levels, runs, out = sys.argv[1:8]
    a = np.fromfile(path, dtype=np.uint8).reshape(int(h), int(w)).astype(np.float32)
    best, coeffs = None, None
    for _ in range(int(runs)):
        t = time.perf_counter()
        coeffs = pywt.wavedec2(a, wavelet, mode="symmetric", level=int(levels))
        dt = time.perf_counter() - t
        best = dt if best is None else min(best, dt)
    np.asarray(coeffs[0], dtype=np.float64).tofile(out)
    print(best)


if __name__ == "__main__":
    main()
