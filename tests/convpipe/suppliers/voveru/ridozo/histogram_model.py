"""Independent model of the grey-level histograms of rasters, by NumPy.

Reads manifest.txt from the folder given; each line
  "name kind depth width height x y w h limit"
names name.src, the width x height pixel values of the raster (uint8, row by row), and
for kind "masked" name.msk, the 1-bit mask of the same size as 0/1 bytes. It writes
name.exp, the 2^depth counts as little-endian uint32:
  full     numpy.bincount of the rectangle x, y, w, h
  masked   numpy.bincount of the rectangle's pixels where the mask is 1
  sampled  the pixels of the sampling rule (below) counted one by one
The sampling rule, with L the step limit:
  8 bits: step_x = max(1, min(L, w // 16)), step_y = max(1, min(L, h // 16)),
    n = w // step_x, d = 1 when (h // 32) // n >= 1; band k (base R = k step_y) while
    R + d n <= h - 1: samples j = 0 .. n at column w - r - j step_x, row R + d (n - j),
    while the column is 0 or more; the phase r starts at step_x and after each band
    drops by 1, from 1 back to step_x.
  4 bits: the span begins at the even pixel at or before x (one wider when x is odd);
    byte step g = max(1, min(L // 2, w // 32)), m = w // (2 g), d = 1 when
    (h // 32) // (w // g) >= 1; bands while R + d m <= h - 1; samples j = 0 .. m at byte
    column w // 2 - r - j g, row R + d (m - j), while the column is 0 or more, r cycling
    from g down to 1; each sample counts the pair's second pixel.

usage: histogram_model.py <folder>
"""
import os
import sys
import numpy as np


def sampled(img, depth, x, y, w, h, limit):
    counts = np.zeros(1 << depth, dtype=np.int64)
    if w <= 0 or h <= 0:
        return counts
    sy = max(1, min(limit, h // 16))
    if depth == 8:
        sx = max(1, min(limit, w // 16))
        n = w // sx
        d = 1 if (h // 32) // n >= 1 else 0
        step, reach, start = sx, n, w
    else:
        if x % 2:
            x, w = x - 1, w + 1
        g = max(1, min(limit // 2, w // 32))
        m = w // (2 * g)
        d = 1 if (h // 32) // (w // g) >= 1 else 0
        step, reach, start = g, m, w // 2
    r = step
    base = 0
    while base + d * reach <= h - 1:
        for j in range(reach + 1):
            col = start - r - j * step
            if col < 0:
                break
            row = y + base + d * (reach - j)
            if depth == 8:
                counts[img[row, x + col]] += 1
            else:
                counts[img[row, x + 2 * col + 1]] += 1
        r = step if r == 1 else r - 1
        base += sy
    return counts


def main():
    folder = sys.argv[1]
    with open(os.path.join(folder, "manifest.txt")) as f:
        lines = [l.split() for l in f if l.strip()]
    for name, kind, *nums in lines:
        depth, width, height, x, y, w, h, limit = map(int, nums)
        img = np.fromfile(os.path.join(folder, name + ".src"), dtype=np.uint8)
        img = img.reshape(height, width)
        part = img[y:y + h, x:x + w]
        if kind == "full":
            counts = np.bincount(part.ravel(), minlength=1 << depth)
        elif kind == "masked":
            mask = np.fromfile(os.path.join(folder, name + ".msk"), dtype=np.uint8)
            mask = mask.reshape(height, width)[y:y + h, x:x + w]
            counts = np.bincount(part[mask != 0], minlength=1 << depth)
        elif kind == "sampled":
            counts = sampled(img, depth, x, y, w, h, limit)
        else:
            raise SystemExit("unknown kind " + kind)
        counts.astype("<u4").tofile(os.path.join(folder, name + ".exp"))


main()
