#!/usr/bin/env python3
"""NumPy model of the average analysis: per reported part, min, max, the truncated average
and the fraction of full scale of the samples inside the window (np.min, np.max, np.sum),
as the 28-byte entries the operation writes (five int32 and one float64, little-endian).

Usage: avginfo_model.py CASEFILE

Each case gives parts, images, masks, width, lines, window (x,y,w,h, or empty for the whole
image) and seps (empty for every part); "samples" holds little-endian int32 samples in
[line][part][pixel] order; "out" the entries.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def entries(s, window, seps):
    lines, parts, width = s.shape
    x, y, w, h = window if window else (0, 0, width, lines)
    # The window is clipped to the image; one wholly outside it is empty.
    x0, y0 = max(x, 0), max(y, 0)
    x1, y1 = min(x + w, width), min(y + h, lines)
    out = b""
    for p in (seps if seps else range(parts)):
        win = s[y0:y1, p, x0:x1]
        if win.size == 0:
            vals, pct = [p, 8, 0, 0, 0], 0.0
        else:
            total, area = float(win.sum()), float(win.size)
            vals, pct = [p, 8, int(win.min()), int(win.max()), int(total / area)], total / (255.0 * area)
        out += np.array(vals, "<i4").tobytes() + np.array([pct], "<f8").tobytes()
    return out


def case(name, s, images, masks, window=(), seps=()):
    lines, parts, width = s.shape
    c = opcases.Case(name=name, parts=parts, images=images, masks=masks, width=width, lines=lines,
                     window=list(window), seps=list(seps))
    c.data["samples"] = s.astype("<i4").tobytes()
    c.data["out"] = entries(s, list(window), list(seps))
    return c


def main():
    rng = np.random.default_rng(202)
    made = []
    s = rng.integers(0, 256, size=(23, 3, 37))
    made.append(case("sep 2 0: blue, then red", s, 3, 0, seps=[2, 0]))
    s = rng.integers(0, 256, size=(31, 4, 33))
    s[:, 3, :] = rng.integers(0, 2, size=(31, 33)) * 255
    made.append(case("mask part reported, window in the middle", s, 3, 1, window=[5, 7, 20, 11]))
    s = rng.integers(0, 200, size=(20, 1, 20))
    s[4:14, 0, 6:16] = 255
    made.append(case("10 x 10 of 255", s, 1, 0, window=[6, 4, 10, 10]))
    s = rng.integers(0, 256, size=(12, 2, 9))
    made.append(case("window past the image is clipped", s, 1, 0, window=[4, 9, 100, 100]))
    made.append(case("window outside the image is empty", s, 1, 0, window=[40, 40, 5, 5]))
    opcases.write(sys.argv[1], made)


if __name__ == "__main__":
    main()
