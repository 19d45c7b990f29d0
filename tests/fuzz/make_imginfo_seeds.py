#!/usr/bin/python3
"""Writes the seeds of imginfo_fuzz.cpp into seeds/imginfo: small pages of dot
screens, text-like strokes or random specks, one per operation of the target."""
import os
import random
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds", "imginfo")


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
