#!/usr/bin/python3
"""Writes the seeds of halftoneseg_fuzz.cpp into seeds/halftoneseg: small pages of dot
screens, text-like strokes or random specks, one per operation of the target."""
import os
import random
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds", "halftoneseg")


def page(w, h, kind, rng):
    bits = []
    for y in range(h):
        for x in range(w):
            if kind == "dots":
                v = x % 3 < 2 and y % 3 < 2 and 40 <= x < w - 40 and 30 <= y < h - 30
            elif kind == "text":
                v = x % 13 < 3 and y % 20 < 12
            else:
                v = rng.random() < 0.08
            bits.append(v)
    out = bytearray((len(bits) + 7) // 8)
    for i, b in enumerate(bits):
        if b:
            out[i // 8] |= 0x80 >> (i % 8)
    return bytes(out)


def main():
    rng = random.Random(104)
    os.makedirs(OUT, exist_ok=True)
    seeds = [("segment-dots-f4", 160, 120, 300, 0, [4, 8, 1, 5, 3], "dots"),
             ("segment-dots-f1-longruns", 96, 80, 150, 1, [1, 2, 1, 3, 3], "dots"),
             ("segment-text", 160, 120, 300, 0, [4, 6, 1, 5, 3], "text"),
             ("level4", 77, 40, 300, 2, [4, 0, 0, 0, 0], "noise"),
             ("cleannoise", 130, 90, 300, 3, [0] * 5, "noise"),
             ("cleannoise-masked", 130, 90, 300, 4, [0] * 5, "text"),
             ("largeareas-2", 101, 70, 300, 5, [2, 0, 0, 0, 0], "dots"),
             ("largeareas4", 101, 70, 300, 6, [0] * 5, "dots"),
             ("specks", 200, 160, 300, 7, [0] * 5, "dots"),
             ("keeplarge", 90, 60, 300, 8, [3, 0, 0, 0, 0], "noise")]
    for name, w, h, dpi, op, params, kind in seeds:
        head = struct.pack("<HHBB", w - 1, h - 1, dpi // 2, op) + bytes(v & 255 for v in params)
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(head + page(w, h, kind, rng))


if __name__ == "__main__":
    main()
