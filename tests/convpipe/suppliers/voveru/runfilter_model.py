#!/usr/bin/python3
"""NumPy model of the run-length histogram and the run filters of 1-bit rasters.

Pages are raw files of WIDTH x HEIGHT bytes, row by row, 1 for a set pixel.

  runfilter_model.py hist PAGE W H X0 Y0 WIDTH HEIGHT BINS STEP MODE EDGE OVERFLOW WEIGHT
      prints the bins, one per line
  runfilter_model.py filter PAGE W H AXIS COLOUR OUTSIDE MIN MAX MODE OUT
      writes the filtered page to OUT; AXIS "h" filters along rows, "v" along columns
  runfilter_model.py batch LIST
      runs every line of LIST, each the arguments of one "filter" call
"""
import sys

import numpy as np

REACH = 65536


def runs_of(row, value):
    """(start, end) of the maximal runs of `value` in a 1-D array, ends included."""
    hit = np.concatenate(([0], (row == value).astype(np.int8), [0]))
    d = np.diff(hit)
    return list(zip(np.nonzero(d == 1)[0], np.nonzero(d == -1)[0] - 1))


def histogram(page, x0, y0, w, h, bins, step, mode, edge, overflow, weight):
    counts = np.zeros(w + 1, np.int64)
    for y in range(y0, y0 + h, step):
        row = page[y, x0:x0 + w]
        if mode == 2:
            starts = [s for s, _ in runs_of(row, 1)]
            for a, b in zip(starts, starts[1:]):
                if a != 0:
                    counts[b - a] += 1
            continue
        for s, e in runs_of(row, mode):
            if not edge and (s == 0 or e == w - 1):
                continue
            counts[e - s + 1] += 1
    lengths = np.arange(w + 1)
    values = counts * lengths if weight else counts
    out = np.zeros(bins, np.int64)
    n = min(bins, w + 1)
    out[:n] += values[:n]
    if overflow:
        out[bins - 1] += values[min(bins, w + 1):].sum()
    return out


def filter_rows(page, colour, outside, lo, hi, mode):
    out = page.copy()
    w = page.shape[1]
    for y in range(page.shape[0]):
        for s, e in runs_of(page[y], colour):
            a = -REACH if (outside == colour and s == 0) else s
            b = REACH if (outside == colour and e == w - 1) else e
            in_range = lo <= b - a + 1 <= hi
            if in_range != (mode == 0):
                out[y, s:e + 1] = 1 - colour
    return out


def main(a):
    if a[1] == "batch":
        for line in open(a[2]):
            main([a[0], "filter"] + line.split())
        return
    w, h = int(a[3]), int(a[4])
    page = np.fromfile(a[2], dtype=np.uint8).reshape(h, w)
    if a[1] == "hist":
        args = [int(v) for v in a[5:16]]
        print("\n".join(str(v) for v in histogram(page, *args)))
    else:
        colour, outside, lo, hi, mode = (int(v) for v in a[6:11])
        if a[5] == "v":
            out = filter_rows(page.T, colour, outside, lo, hi, mode).T
        else:
            out = filter_rows(page, colour, outside, lo, hi, mode)
        np.ascontiguousarray(out, dtype=np.uint8).tofile(a[11])


if __name__ == "__main__":
    main(sys.argv)
