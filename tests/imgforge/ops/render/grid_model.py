#!/usr/bin/env python3
"""NumPy model of grid: lines over a region, the pixels on them passed through a value map.

Usage: grid_model.py CASEFILE   (the test writes the cases; the model adds "out" to each)

Each case gives the image as fill_model.py's cases do ("bits", "image", "mask", "extra",
"width", "lines", "interleave", "bytes", "in") and grid's arguments: "period", "aperiod"
(x, y), "vert", "hort", "dimension", "map" (white, black, invert, rolled, gray or
contrast) with "level" (the rolled or gray value), "window" (x, y, w, h) and "sep". The
rules, from the operation's description:
  - spacings truncated: hort gives rows only (columns every width), vert columns only,
    dimension (n, m) width // max(n, 1) and height // max(m, 1);
  - rows y..y+h and columns x..x+w are inclusive but held to the last row and column;
  - a row line maps [x, x+w), a column line maps x, x+Sx, ... up to x+w;
  - only marked image samples change, to the map's value cut to the depth.
"""
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "support"))
sys.path.insert(0, HERE)
import opcases  # noqa: E402
from frame_model import read_samples, write_samples  # noqa: E402


def value_map(kind, level):
    j = np.arange(256)
    return {
        "white": np.full(256, 255),
        "black": np.zeros(256, dtype=np.int64),
        "invert": 255 - j,
        "rolled": (j + level) % 256,
        "gray": np.full(256, level),
        "contrast": np.where(j < 128, 255, 0),
    }[kind]


def model(c):
    bits, image, masks, extra = c.number("bits"), c.number("image"), c.number("mask"), c.number("extra")
    width, lines, pixel = c.number("width"), c.number("lines"), c.number("interleave") == 1
    total = image + masks + extra
    seps = c.numbers("bytes")
    img = read_samples(c.data["in"], seps, bits, width, lines, total, pixel)
    rows_drawn = columns_drawn = True
    if "hort" in c:
        sx, sy, columns_drawn = width, int(float(c.get("hort"))), False
    elif "period" in c:
        sx = sy = int(float(c.get("period")))
    elif "vert" in c:
        sx, sy, rows_drawn = int(float(c.get("vert"))), lines, False
    elif "aperiod" in c:
        sx, sy = (int(v) for v in c.numbers("aperiod"))
    else:
        d = c.numbers("dimension")
        sx, sy = width // max(d[0], 1), lines // max(d[1], 1)
    x, y, w, h = c.numbers("window") if "window" in c else [0, 0, width, lines]
    x0, y0 = max(x, 0), max(y, 0)
    x, y, w, h = x0, y0, max(min(x + w, width) - x0, 0), max(min(y + h, lines) - y0, 0)
    last_x, last_y = min(x + w, width - 1), min(y + h, lines - 1)
    marked = [False] * total
    for n in c.numbers("sep") if "sep" in c else range(1, image + 1):
        if 1 <= n <= image:
            marked[n - 1] = True
    vmap = value_map(c.get("map"), int(c.get("level", "0")))
    cut = (1 << bits) - 1
    out = img.copy()
    for row in range(y, last_y + 1):
        if w <= 0:
            break
        if (row - y) % sy == 0:
            cols = list(range(x, x + w)) if rows_drawn else []
        else:
            cols = list(range(x, last_x + 1, sx)) if columns_drawn else []
        for s in range(total):
            if marked[s] and cols:
                out[row, cols, s] = vmap[out[row, cols, s] & 0xFF] & cut
    return write_samples(out, seps, bits, pixel, c.data["in"])


def main():
    cases = opcases.read(sys.argv[1])
    for c in cases:
        c.data["out"] = model(c)
    opcases.write(sys.argv[1], cases)


if __name__ == "__main__":
    main()
