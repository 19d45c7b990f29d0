#!/usr/bin/env python3
"""NumPy model of tfill: 8-bit image samples blended toward a colour inside a rectangle.

Usage: tfill_model.py CASEFILE   (the test writes the cases; the model adds "out" to each)

Each case gives "image", "mask" and "extra" part counts (8 bits each), "width", "lines",
"interleave" (0 scanline, 1 pixel), "colors" (one value per image sample, the last
repeated), "transparency" (absent: 255), "window" (x, y, w, h; absent: the whole image) and
"outside". Sample v becomes the low byte of floor(v + t / 255 (c - v) + 0.5) for the
weight t held within 0..255; mask and extra samples pass unchanged. "in" holds the lines.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def model(c):
    image, total = c.number("image"), c.number("image") + c.number("mask") + c.number("extra")
    w, h, pixel = c.number("width"), c.number("lines"), c.number("interleave") == 1
    a = np.frombuffer(c.data["in"], dtype=np.uint8).astype(np.int64)
    s = a.reshape(h, w, total) if pixel else a.reshape(h, total, w).transpose(0, 2, 1)
    t = min(max(c.number("transparency"), 0), 255) if "transparency" in c else 255
    colors = c.numbers("colors")
    x, y, ww, hh = c.numbers("window") if "window" in c else [0, 0, w, h]
    x0, y0, x1, y1 = max(x, 0), max(y, 0), min(x + ww, w), min(y + hh, h)
    inside = np.zeros((h, w), dtype=bool)
    inside[y0:y1, x0:x1] = True
    if c.get("outside") == "1":
        inside = ~inside
    out = s.copy()
    for k in range(image):
        col = colors[min(k, len(colors) - 1)]
        blended = np.floor(s[:, :, k] + t / 255.0 * (col - s[:, :, k]) + 0.5).astype(np.int64) & 0xFF
        out[:, :, k] = np.where(inside, blended, s[:, :, k])
    out = out if pixel else out.transpose(0, 2, 1)
    return bytes(out.astype(np.uint8).reshape(-1))


def main():
    cases = opcases.read(sys.argv[1])
    for c in cases:
        c.data["out"] = model(c)
    opcases.write(sys.argv[1], cases)


if __name__ == "__main__":
    main()
