"""Independent model of the run and component histograms and the thinning pass, in NumPy.

Reads manifest.txt from the folder given. Each line "name kind width height args..." names
a file name.src of height x width pixel values (uint8, row by row; 1-bit pages hold 0 or
1) and writes name.exp:
  turns dir raw   the component histogram by the turn rule, followed pixel by pixel: bins
                  0..255 as little-endian int32
  runs dir        for each level t, the number of maximal runs per row of pixels <= t
                  (dir 0) or >= t (dir 1), summed over the rows: 256 int32
  hist x y w h bins step mode edge overflow weight
                  the run-length bins of the window (runfilter_model's histogram)
  thin            one thinning pass: S0 and its three clockwise turns, each hit-or-miss
                  (scipy.ndimage.binary_hit_or_miss) removed in turn; 0/1 bytes

usage: runstats_model.py <folder>
"""
import os
import sys

import numpy as np
from scipy import ndimage

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import runfilter_model  # noqa: E402  (the run-length model of the run filters' tests)


def turns(img, direction, raw):
    bins = np.zeros(258, np.int64)  # index v + 1 is level v
    h, w = img.shape
    bins[1 + (0 if direction else 255)] = h
    for row in img.astype(int):
        f = row[0]
        rising = bool(direction)
        for g in row:
            if direction:
                if g > f:
                    if rising:
                        f = g
                    else:
                        bins[1 + f + 1] += 1
                        rising = True
                elif g < f:
                    if rising:
                        bins[1 + f + 1] -= 1
                        rising = False
                    else:
                        f = g
            else:
                if g < f:
                    if not rising:
                        f = g
                    else:
                        bins[1 + f - 1] += 1
                        rising = False
                elif g > f:
                    if rising:
                        f = g
                    else:
                        bins[1 + f - 1] -= 1
                        rising = True
        if direction and rising:
            bins[1 + f + 1] -= 1
        if not direction and not rising:
            bins[1 + f - 1] -= 1
    out = bins[1:257].copy()
    if not raw:
        out = np.cumsum(out) if direction else np.cumsum(out[::-1])[::-1]
    return out


def maximal_runs(img, direction):
    out = np.zeros(256, np.int64)
    for t in range(256):
        m = img <= t if direction == 0 else img >= t
        out[t] = m[:, 0].sum() + (m[:, 1:] & ~m[:, :-1]).sum()
    return out


S0 = np.array([[2, 0, 1], [2, 0, 1], [2, 0, 0]])


def thin(img):
    d = img.astype(bool)
    el = S0
    src = d.copy()
    for i in range(4):
        hits, misses = el == 1, el == 2
        # Pixels outside the image count as clear, so pad by one clear pixel.
        p = np.pad(src if i == 0 else d, 1)
        t = ndimage.binary_hit_or_miss(p, structure1=hits, structure2=misses)[1:-1, 1:-1]
        d = d & ~t
        el = np.rot90(el, -1)  # clockwise
    return d.astype(np.uint8)


def main():
    folder = sys.argv[1]
    for line in open(os.path.join(folder, "manifest.txt")):
        parts = line.split()
        if not parts:
            continue
        name, kind, w, h = parts[0], parts[1], int(parts[2]), int(parts[3])
        args = [int(a) for a in parts[4:]]
        img = np.fromfile(os.path.join(folder, name + ".src"), np.uint8).reshape(h, w)
        if kind == "turns":
            out = turns(img, args[0], args[1]).astype("<i4")
        elif kind == "runs":
            out = maximal_runs(img, args[0]).astype("<i4")
        elif kind == "hist":
            x, y, ww, hh, nb, step, mode, edge, ovf, wt = args
            out = runfilter_model.histogram(img, x, y, ww, hh, nb, step, mode, edge, ovf, wt).astype("<i4")
        elif kind == "thin":
            out = thin(img)
        else:
            sys.exit("unknown kind " + kind)
        out.tofile(os.path.join(folder, name + ".exp"))


if __name__ == "__main__":
    main()
