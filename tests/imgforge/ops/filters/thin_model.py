#!/usr/bin/env python3
"""Model of one pass of thin on 1-bit pages (black the foreground, pixels outside the page
white): four hit-and-miss steps in turn, each whitening the black pixels its 3 x 3
element matches (1 black, 0 white, -1 either; centred), each step on the result of the one
before. Step 1's element is 0 -1 1 / 0 -1 1 / 0 -1 -1; each later one is the one before
turned a quarter turn clockwise.

Usage: thin_model.py CASEFILE

Each case gives width, lines and photometry; "in" holds the packed lines, "out" the pass.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def elements():
    e = np.array([[0, -1, 1], [0, -1, 1], [0, -1, -1]])
    out = []
    for _ in range(4):
        out.append(e)
        e = np.array([[e[2 - j, i] for j in range(3)] for i in range(3)])
    return out


def step(black, e):
    lines, width = black.shape
    p = np.pad(black, 1, constant_values=False)
    marks = np.ones_like(black)
    for j in range(3):
        for k in range(3):
            src = p[j:j + lines, k:k + width]
            if e[j, k] == 1:
                marks &= src
            elif e[j, k] == 0:
                marks &= ~src
    return black & ~marks


def thin(black):
    for e in elements():
        black = step(black, e)
    return black


def pack(black, photometry):
    bits = black if photometry == "klinear" else ~black
    return np.packbits(bits.astype(np.uint8), axis=1).tobytes()


def make(name, rng, width, lines, photometry="grayLinear", black=None):
    if black is None:
        black = rng.random((lines, width)) < 0.45
    c = opcases.Case(name=name, width=width, lines=lines, photometry=photometry)
    c.data["in"] = pack(black, photometry)
    c.data["out"] = pack(thin(black), photometry)
    return c


def cases():
    rng = np.random.default_rng(22127)
    square = np.zeros((7, 8), bool)
    square[2:5, 2:5] = True
    lone = np.zeros((5, 5), bool)
    lone[2, 2] = True
    line = np.zeros((9, 6), bool)
    line[1:8, 3] = True
    strokes = np.zeros((20, 30), bool)
    strokes[3:17, 4:9] = True
    strokes[8:12, 4:26] = True
    return [make("a 3 x 3 square", rng, 8, 7, black=square),
            make("a lone pixel stays", rng, 5, 5, black=lone),
            make("a vertical line stays", rng, 6, 9, black=line),
            make("thick strokes", rng, 30, 20, black=strokes),
            make("random, grayLinear", rng, 45, 21),
            make("random, klinear", rng, 70, 13, photometry="klinear"),
            make("random, sLum", rng, 33, 17, photometry="sLum")]


def main():
    opcases.write(sys.argv[1], cases())


if __name__ == "__main__":
    main()
