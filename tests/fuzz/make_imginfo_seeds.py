#!/usr/bin/python3
"""Writes the seeds of imginfo_fuzz.cpp into seeds/imginfo: small pages of dot
screens, text-like strokes or random specks, one per operation of the target."""
import os
import random
import struct

from make_halftoneseg_seeds import page  # the same small pages of dots, strokes or specks

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds", "imginfo")


def main():
    rng = random.Random(106)
    os.makedirs(OUT, exist_ok=True)
    seeds = [("direction-text", 160, 120, 300, 300, 0, [0] * 5, "text"),
             ("orientation-text-100dpi", 120, 90, 100, 100, 1, [0] * 5, "text"),
             ("density-rect", 120, 90, 300, 300, 2, [2, 2, 20, 15, 85], "text"),
             ("colours-noise", 90, 60, 300, 300, 3, [1, 1, 1, 40, 40], "noise"),
             ("long-lines", 200, 160, 300, 300, 4, [0] * 5, "text"),
             ("lines-by-size", 200, 160, 300, 300, 5, [4, 8, 1, 6, 0], "text"),
             ("nonpicture-dots", 200, 160, 300, 200, 6, [0] * 5, "dots"),
             ("textlines", 200, 160, 300, 300, 7, [0] * 5, "text"),
             ("textlines-plain-dpi", 160, 120, 150, 150, 7, [1, 0, 0, 0, 0], "text")]
    for name, w, h, xdpi, ydpi, op, params, kind in seeds:
        head = struct.pack("<HHBBB", w - 1, h - 1, xdpi // 2, ydpi // 2, op) + bytes(v & 255 for v in params)
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(head + page(w, h, kind, rng))


if __name__ == "__main__":
    main()
