#!/usr/bin/env python3
"""NumPy model of the grey skew analysis, written from its description: the gradient grid
and its fixed-point step, transitions along every lineStep-th scanline (space 0) and down
every pixelStep-th column (space 1, compared across the whole image), votes into both
tables (np.add.at over every gradient row), the row variances and the winning gradient.

Usage: skewangle_model.py CASEFILE

Pages: 1-, 8- and 16-bit, of near-horizontal lines (slope 0.01 and others), near-vertical
strokes, text-like blocks and a blank page; with the arguments each case sets ("args":
name=value pairs joined by ";", values of two numbers joined by "/"). "samples" holds
little-endian int32 samples [line][pixel]; "out" the 24-byte record (gradient, angle as
float64, orientation as int32, 4 zero bytes).
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def model(img, bits, args):
    h, w = img.shape
    lo, hi = args.get("gradRange", (-0.175, 0.175))
    s = args.get("gradStep", 0.0025)
    cstep = args.get("cStep", 2)
    lstep = args.get("lineStep", 15)
    pstep = args.get("pixelStep", 15)
    thr = args.get("threshold", (1 << bits) - 1)
    e = args.get("exclusion", 0.6)
    if lo > hi:
        lo, hi = hi, lo
    lo, hi = min(lo, 0.0), max(hi, 0.0)
    P, N = int(hi / s), int(-lo / s)
    G = P + N + 1
    m, ex = math.frexp(s)
    k = 15 - ex
    fstep = int(math.ldexp(s, k))
    g0, glast = P * s, (P - G + 1) * s
    y0 = int(h * (1 - e) * 0.5)
    x0 = int((1 - e) * w * 0.5)
    kind = (img & 1) if bits == 1 else (img < thr).astype(np.int64)

    def excluded(y, x):
        return e > 0 and y0 <= y < h - y0 and x0 <= x < w - x0

    spaces = []
    for along, across in ((h, w), (w, h)):
        bias = int(along * g0 + 0.5)
        cells = ((int((g0 - glast) * along + 0.5) + across) >> cstep) + 1
        spaces.append([bias, cells, np.zeros((G, cells), np.int64)])

    def vote(which, a, c):
        bias, cells, table = spaces[which]
        off = int(float(a) + float(bias) - float(c) * g0)
        rows = np.arange(G)
        # carry arithmetic: the offset of row i is off + floor(i * fstep * c / 2^k)
        offs = off + ((rows * fstep * c) >> k)
        cell = offs >> cstep
        ok = (cell >= 0) & (cell < cells)
        np.add.at(table, (rows[ok], cell[ok]), 1)

    for y in range(0, h, lstep):
        row = kind[y]
        ref, x = row[0], 1
        while x < w:
            if row[x] == ref:
                x += 1
                continue
            if not excluded(y, x):
                vote(0, x, y)
            rx = x + pstep - 1
            if rx >= w:
                break
            ref, x = row[rx], rx + 1
    for x in range(0, w, pstep):
        col = kind[:, x]
        nxt = 0
        for y in range(1, h):
            if y < nxt or col[y] == col[y - 1]:
                continue
            if not excluded(y, x):
                vote(1, y, x)
            nxt = y + lstep

    def best(table):
        bv, bi = 0.0, 0
        n = float(table.shape[1])
        for i in range(G):
            r = table[i]
            mean = float(int(r.sum())) / n
            var = float(sum(float(v) * float(v) for v in r.tolist())) / n - mean * mean
            if var > bv:
                bv, bi = var, i
        return bv, bi

    (v0, i0), (v1, i1) = best(spaces[0][2]), best(spaces[1][2])
    orient, grad = 0, 0.0
    if v1 > v0:
        orient, grad = 1, -((P - i1) * s)
    elif v0 > 0:
        grad = (P - i0) * s
    if grad == 0:
        grad = 0.0
    return np.array([grad, math.atan(grad) * 57.29577951308232], "<f8").tobytes() + \
        np.array([orient, 0], "<i4").tobytes()


def lines_page(w, h, slope, pitch, bits, thick=3):
    top = (1 << bits) - 1
    img = np.full((h, w), top, np.int64)
    yy, xx = np.mgrid[0:h, 0:w]
    phase = (yy - slope * xx) % pitch
    img[phase < thick] = 0
    return img


def strokes_page(w, h, slope, pitch, bits):
    return lines_page(h, w, slope, pitch, bits).T.copy()


def make(name, img, bits, args):
    c = opcases.Case(name=name, bits=bits, width=img.shape[1], lines=img.shape[0],
                     args=";".join(f"{k}=" + ("/".join(str(x) for x in v) if isinstance(v, tuple) else str(v))
                                   for k, v in args.items()))
    c.data["samples"] = img.astype("<i4").tobytes()
    c.data["out"] = model(img, bits, args)
    return c


def main():
    rng = np.random.default_rng(224)
    made = []
    for bits in (1, 8, 16):
        made.append(make(f"lines slope 0.01, {bits} bits", lines_page(1600, 900, 0.01, 37, bits), bits, {}))
        made.append(make(f"strokes slope -0.03, {bits} bits", strokes_page(900, 1400, -0.03, 31, bits), bits, {}))
    made.append(make("lines slope 0.05, grad range 0.1 0.3", lines_page(1600, 900, 0.05, 37, 8), 8,
                     {"gradRange": (0.1, 0.3)}))
    made.append(make("lines slope -0.02, exclusion 0", lines_page(1500, 800, -0.02, 29, 8), 8, {"exclusion": 0.0}))
    made.append(make("lines slope -0.02, exclusion 0.99", lines_page(1500, 800, -0.02, 29, 8), 8,
                     {"exclusion": 0.99}))
    noisy = lines_page(300, 240, 0.015, 21, 16) // 2 + rng.integers(0, 20000, (240, 300))
    made.append(make("noisy 16-bit lines, threshold", noisy, 16, {"threshold": 30000, "cStep": 0, "lineStep": 7,
                                                                  "pixelStep": 9}))
    made.append(make("blank", np.full((200, 300), 255, np.int64), 8, {}))
    opcases.write(sys.argv[1], made)


if __name__ == "__main__":
    main()
