#!/usr/bin/env python3
"""Python model of the knots of a tile curve (the corridor rule of the local contrast step).

usage: aie_lce_model.py curves.txt tolerance out.txt
       aie_lce_model.py --entry curves.txt max_knots out.txt

curves.txt holds one curve a line (blank-separated integers); out.txt gets, a line per
curve, its knots as "x y" pairs. With --entry the curves are an entry's tiles, row by row,
and out.txt gets the knot field as the entry lays it out: the tolerance on the first line,
then every tile's knots (the first at x 0) on one line, at the smallest tolerance from 2.0
up in steps of 1.0 whose knots, all tiles together, fit in max_knots.
"""
import sys


def knots(c, t):
    n = len(c)
    k = 1
    while k < n and c[k] == c[k - 1]:
        k += 1
    out = [(k - 1, c[k - 1])]
    x0, y0 = k - 1, float(c[k - 1])
    if x0 + 1 < n:
        U = c[x0 + 1] + t
        su = U - y0
        L = c[x0 + 1] - t
        sl = L - y0
    x = x0 + 2
    while x < n:
        pu, pl = U + su, L + sl
        if c[x] > pu or c[x] < pl:
            out.append((x - 1, c[x - 1]))
            x0, y0 = x - 1, float(c[x - 1])
            U = c[x0 + 1] + t
            su = U - y0
            L = c[x0 + 1] - t
            sl = L - y0
        else:
            if c[x] + t <= pu:
                U = c[x] + t
                su = (U - y0) / (x - x0)
            else:
                U = pu
            if c[x] - t >= pl:
                L = c[x] - t
                sl = (L - y0) / (x - x0)
            else:
                L = pl
        x += 1
    if out[-1][0] != n - 1:
        out.append((n - 1, c[n - 1]))
    return out


def entry_knots(curves, max_knots):
    t = 2.0
    while True:
        pairs = []
        for c in curves:
            k = knots(c, t)
            pairs.append((0, k[0][1]))
            pairs.extend(k[1:])
            if len(pairs) > max_knots:
                break
        if len(pairs) <= max_knots:
            return t, pairs
        t += 1.0


def read_curves(src):
    with open(src) as f:
        return [c for c in ([int(v) for v in line.split()] for line in f) if c]


def main():
    if sys.argv[1] == "--entry":
        src, max_knots, dst = sys.argv[2], int(sys.argv[3]), sys.argv[4]
        t, pairs = entry_knots(read_curves(src), max_knots)
        with open(dst, "w") as g:
            g.write("%r\n" % t)
            g.write(" ".join("%d %d" % k for k in pairs) + "\n")
        return
    src, t, dst = sys.argv[1], float(sys.argv[2]), sys.argv[3]
    with open(src) as f, open(dst, "w") as g:
        for line in f:
            c = [int(v) for v in line.split()]
            if c:
                g.write(" ".join("%d %d" % k for k in knots(c, t)) + "\n")


if __name__ == "__main__":
    main()
