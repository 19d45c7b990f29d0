#!/usr/bin/env python3
"""Model of bindespeckle's level method on 1-bit pages (black the foreground, pixels
outside the page white). Level 1 whitens exactly the black pixels whose eight neighbours
are white; then for each size i from 2 to L, every i x i square whose one-pixel ring is
all white is whitened (whatever it holds).

Usage: bindespeckle_model.py CASEFILE

Each case gives width, lines, photometry and level; "in" holds the packed lines (MSB
first, a line padded to whole bytes), "out" what bindespeckle must make of them.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def padded(black, n):
    return np.pad(black, n, constant_values=False)


def despeckle(black, level):
    lines, width = black.shape
    p = padded(black, 1)
    around = np.zeros_like(black)
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            if dy or dx:
                around |= p[1 + dy:1 + dy + lines, 1 + dx:1 + dx + width]
    out = black & around
    for i in range(2, level + 1):
        # The ring's top-left corner lies at (x - c, y - c) for every pixel (x, y), c the
        # erosion's centre, (i + 1) // 2; rings may reach past the page, which is white.
        c, n = (i + 1) // 2, i + 2
        q = padded(out, n)
        clear = np.zeros((lines + 2 * n, width + 2 * n), bool)
        for y in range(-c, lines - c):
            for x in range(-c, width - c):
                ring = q[y + n:y + n + i + 2, x + n:x + n + i + 2].copy()
                ring[1:-1, 1:-1] = False
                if not ring.any():
                    clear[y + n + 1:y + n + 1 + i, x + n + 1:x + n + 1 + i] = True
        out = out & ~clear[n:n + lines, n:n + width]
    return out


def pack(black, photometry):
    bits = black if photometry == "klinear" else ~black
    return np.packbits(bits.astype(np.uint8), axis=1).tobytes()


def make(name, rng, width, lines, level, photometry="grayLinear", density=0.08, black=None):
    if black is None:
        black = rng.random((lines, width)) < density
        # Some 2 x 2 and 3 x 3 specks as well as single pixels.
        for _ in range(width * lines // 200):
            s = int(rng.integers(2, 4))
            y, x = int(rng.integers(0, lines)), int(rng.integers(0, width))
            black[y:y + s, x:x + s] = True
    c = opcases.Case(name=name, width=width, lines=lines, level=level, photometry=photometry)
    c.data["in"] = pack(black, photometry)
    c.data["out"] = pack(despeckle(black, level), photometry)
    return c


def cases():
    rng = np.random.default_rng(22126)
    out = []
    lone = np.zeros((7, 9), bool)
    lone[3, 4] = True
    pair = lone.copy()
    pair[3, 5] = True
    block = np.zeros((8, 9), bool)
    block[3:5, 3:5] = True
    out += [make("level 1: a lone pixel", rng, 9, 7, 1, black=lone),
            make("level 1: a touching pair stays", rng, 9, 7, 1, black=pair),
            make("level 1: a 2 x 2 block stays", rng, 9, 8, 1, black=block),
            make("level 2: a 2 x 2 block in a white ring", rng, 9, 8, 2, black=block)]
    for level in (1, 2, 3, 4):
        for ph in ("grayLinear", "klinear"):
            out.append(make(f"level {level}, {ph}, random", rng, 67, 29, level, photometry=ph))
    out.append(make("level 2, sLum, random", rng, 33, 40, 2, photometry="sLum"))
    return out


def main():
    opcases.write(sys.argv[1], cases())


if __name__ == "__main__":
    main()
