#!/usr/bin/env python3
"""NumPy's text reading and writing of the text image's values, timed inside its own
process (start-up excluded), as readascii and writeascii read and write the same text.

  load TEXT SKIP N        the best seconds of N numpy.loadtxt of TEXT past SKIP lines
  save RAW W H N OUT      the best seconds of N numpy.savetxt of the 8-bit RGB pixels of
                          RAW (W x H) as one line a row of integers into OUT
"""
import sys
import time

import numpy as np


def best(n, f):
    t = float("inf")
    for _ in range(n):
        s = time.perf_counter()
        f()
        t = min(t, time.perf_counter() - s)
    return t


if sys.argv[1] == "load":
    text, skip, n = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    print(best(n, lambda: np.loadtxt(text, skiprows=skip, dtype=np.float32)))
else:
    raw, w, h, n, out = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
    rows = np.fromfile(raw, dtype=np.uint8).reshape(h, w * 3)
    print(best(n, lambda: np.savetxt(out, rows, fmt="%d", delimiter=" ")))
