#!/usr/bin/env python3
"""Model of steinberg: each pixel's clamped value (sample + error from the line above +
error carried from the left) takes the nearest map entry by squared distance, the lowest
index on ties; its error goes 7/16 right, 3/16 below left, 5/16 below and the remainder
below right (divisions truncating toward zero), or in random mode whole to one neighbour
picked by the low 4 bits of the engine's generator (state x 214013 + 2531011 from 1).

Usage: steinberg_model.py CASEFILE

Each case gives width, lines, random, mask (1: an 8-bit mask plane follows) and the map
("map": r,g,b,r,g,b,...); "in" holds the lines, "out" what steinberg makes of them. The
generator starts afresh for every case.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


class Rand:
    def __init__(self):
        self.state = 1

    def __call__(self):
        self.state = (self.state * 214013 + 2531011) & 0xFFFFFFFF
        return (self.state >> 16) & 0x7FFF


def tdiv(a, b):
    q = abs(a) // b
    return q if a >= 0 else -q


def diffuse(rgb, cmap, random):
    lines, width, _ = rgb.shape
    cm = np.array(cmap, dtype=np.int64).reshape(-1, 3)
    rand = Rand()
    err = np.zeros((2, 3, width + 2), dtype=np.int64)
    out = np.zeros((lines, width), dtype=np.uint8)
    for y in range(lines):
        p = y & 1
        nxt, here = err[p], err[1 - p]
        if random:
            nxt[:] = 0
        else:
            nxt[:, 0:2] = 0
        carry = [0, 0, 0]
        for j in range(width):
            v = [min(255, max(0, int(rgb[y, j, k]) + int(here[k, j + 1]) + carry[k])) for k in range(3)]
            d = ((cm - np.array(v)) ** 2).sum(axis=1)
            i = int(np.argmin(d))  # the first of equal minima
            out[y, j] = i
            e = [v[k] - int(cm[i, k]) for k in range(3)]
            if not random:
                for k in range(3):
                    r, bl, b = tdiv(7 * e[k], 16), tdiv(3 * e[k], 16), tdiv(5 * e[k], 16)
                    carry[k] = r
                    nxt[k, j] += bl
                    nxt[k, j + 1] += b
                    nxt[k, j + 2] = e[k] - b - bl - r
                continue
            r = rand() & 15
            at = j + 2 if r == 0 else j if r <= 3 else j + 1
            for k in range(3):
                carry[k] = e[k] if r >= 9 else 0
                if r < 9:
                    nxt[k, at] += e[k]
    return out


def make(name, rng, width, lines, cmap, random=0, mask=0, flat=None):
    c = opcases.Case(name=name, width=width, lines=lines, random=random, mask=mask, map=list(cmap))
    rgb = rng.integers(0, 256, (lines, width, 3)) if flat is None else np.full((lines, width, 3), flat)
    m = rng.integers(0, 256, (lines, width))
    idx = diffuse(rgb, cmap, random)
    ins, outs = [], []
    for y in range(lines):
        ins.append(b"".join(rgb[y, :, k].astype(np.uint8).tobytes() for k in range(3)))
        outs.append(idx[y].tobytes())
        if mask:
            ins.append(m[y].astype(np.uint8).tobytes())
            outs.append(m[y].astype(np.uint8).tobytes())
    c.data["in"] = b"".join(ins)
    c.data["out"] = b"".join(outs)
    return c


def cases():
    rng = np.random.default_rng(23113)
    grid = [v for r in (0, 128, 255) for g in (0, 255) for b in (0, 96, 255) for v in (r, g, b)]
    big = list(rng.integers(0, 256, 256 * 3))
    return [
        make("one entry", rng, 9, 4, [10, 20, 30]),
        make("duplicate entries", rng, 11, 5, [0, 0, 0, 255, 255, 255, 0, 0, 0, 255, 255, 255]),
        make("grey between black and white", rng, 1, 1, [0, 0, 0, 255, 255, 255], flat=128),
        make("grid map", rng, 17, 9, grid),
        make("grid map, random", rng, 17, 9, grid, random=1),
        make("256 entries", rng, 13, 7, big),
        make("256 entries, random, mask kept", rng, 13, 7, big, random=1, mask=1),
        make("mask kept", rng, 8, 6, grid, mask=1),
    ]


if __name__ == "__main__":
    opcases.write(sys.argv[1], cases())
