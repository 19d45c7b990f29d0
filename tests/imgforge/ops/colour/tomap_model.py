#!/usr/bin/env python3
"""NumPy model of tomap: every pixel's nearest palette entry by brute force.

Usage: tomap_model.py CASEFILE

Reads the cases a test wrote ("in": red, green and blue of every pixel side by side;
"palette": three bytes an entry) and writes them back with "out": the index of the entry
nearest each pixel by the sum of squared differences, the lowest index among equals.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def nearest(pixels, palette):
    out = np.empty(len(pixels), dtype=np.uint8)
    pal = palette.astype(np.int32)
    for at in range(0, len(pixels), 4096):
        px = pixels[at:at + 4096].astype(np.int32)
        d = np.zeros((len(px), len(pal)), dtype=np.int32)
        for c in range(3):
            d += (px[:, c:c + 1] - pal[None, :, c]) ** 2
        out[at:at + 4096] = np.argmin(d, axis=1)  # the first of equal minima
    return out


def main():
    cases = opcases.read(sys.argv[1])
    for case in cases:
        pixels = np.frombuffer(case.data["in"], dtype=np.uint8).reshape(-1, 3)
        palette = np.frombuffer(case.data["palette"], dtype=np.uint8).reshape(-1, 3)
        case.data["out"] = nearest(pixels, palette).tobytes()
    opcases.write(sys.argv[1], cases)


if __name__ == "__main__":
    main()
