#!/usr/bin/env python3
"""Model of the de-rotation's crop window, run by derotate_test.cpp.

Usage: derotate_model.py CASES OUT. Each case (tests/support/opcases.py) gives "image"
(W, H), "rotated" (Wr, Hr), "angle" and "cut"; the model writes "window" (x, y, width,
height): the window, in pixels of the rotated image, of the largest upright rectangle
inside the turned W x H image less the cut, as fractions E and G of the rotated image,
centred, then turned into pixels and clipped as the engine turns a fractional window;
"window" is empty when E or G is 0 (no crop).
"""
import math
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[4] / "tests" / "support"))
import opcases  # noqa: E402


def window(W, H, Wr, Hr, angle, cut):
    a = abs(angle) * 0.017453292519943295
    E = ((np.cos(a) * W - np.sin(a) * H) / np.cos(2 * a) - cut) / Wr
    G = ((np.cos(a) * H - np.sin(a) * W) / np.cos(2 * a) - cut) / Hr
    if E == 0 or G == 0:
        return None
    fx, fy = (1 - E) / 2, (1 - G) / 2

    def start(f, size):
        p = f * size
        return math.trunc(p + 0.4999 if p >= 0 else p - 0.4999)

    x, y = start(fx, Wr), start(fy, Hr)
    w = math.trunc(Wr * (fx + E) + 0.5) - x
    h = math.trunc(Hr * (fy + G) + 0.5) - y
    # Clipped to the image.
    x0, y0 = min(max(x, 0), Wr), min(max(y, 0), Hr)
    x1, y1 = min(max(x + w, 0), Wr), min(max(y + h, 0), Hr)
    return x0, y0, max(x1, x0) - x0, max(y1, y0) - y0


def main():
    cases = opcases.read(sys.argv[1])
    for case in cases:
        W, H = case.numbers("image")
        Wr, Hr = case.numbers("rotated")
        win = window(W, H, Wr, Hr, float(case["angle"]), case.number("cut"))
        case["window"] = [] if win is None else list(win)
    opcases.write(sys.argv[2], cases)


if __name__ == "__main__":
    main()
