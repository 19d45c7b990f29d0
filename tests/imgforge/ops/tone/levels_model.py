#!/usr/bin/env python3
"""Model of levels' posterizing curves: for each level count b (rounded up to a power of 2)
input i becomes ((i (b - 1) + 127) / 255) x 255 / (b - 1) in integer arithmetic, separation
k taking the k-th count (the last for the rest).

Usage: levels_model.py CASEFILE

Each case gives parts, width, lines and levels; "in" holds the 8-bit scanline-interleaved
lines (a ramp, then noise), "out" what "levels poster:" makes of them.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def rounded(b):
    j = 1
    while j < 15 and (1 << j) < b:
        j += 1
    return 1 << j


def curve(b):
    i = np.arange(256, dtype=np.int64)
    return ((i * (b - 1) + 127) // 255) * 255 // (b - 1)


def make(name, rng, parts, width, lines, levels):
    c = opcases.Case(name=name, parts=parts, width=width, lines=lines, levels=levels)
    img = rng.integers(0, 256, (lines, parts, width))
    img[0, :, :] = np.arange(width) % 256
    counts = [rounded(b) for b in levels]
    out = np.empty_like(img)
    for p in range(parts):
        out[:, p, :] = curve(counts[min(p, len(counts) - 1)])[img[:, p, :]]
    c.data["in"] = img.astype(np.uint8).tobytes()
    c.data["out"] = out.astype(np.uint8).tobytes()
    return c


def cases():
    rng = np.random.default_rng(23105)
    return [
        make("poster 2", rng, 1, 256, 4, [2]),
        make("poster 4", rng, 1, 256, 4, [4]),
        make("poster 3 rounds to 4", rng, 1, 256, 4, [3]),
        make("poster 2 and 8 over three separations", rng, 3, 64, 5, [2, 8]),
        make("poster 256", rng, 1, 256, 2, [256]),
    ]


def main():
    opcases.write(sys.argv[1], cases())


if __name__ == "__main__":
    main()
