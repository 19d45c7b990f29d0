#!/usr/bin/env python3
"""Python model of the knots of a tile curve (the corridor rule of the local contrast step).

    aie_lce_model.py CASES ANSWERS

Each case (tests/support/opcases.py) holds curves in block "curves", one curve a line
(blank-separated integers). With "tolerance" the answer adds block "knots": a line per
curve, its knots as "x y" pairs. With "max_knots" the curves are an entry's tiles, row by
row, and the answer has the knot field as the entry lays it out: "tolerance", the smallest
from 2.0 up in steps of 1.0 whose knots, all tiles together, fit in max_knots, and
"knots", every tile's knots (the first at x 0), x and y in turn.
"""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests" / "support"))
import opcases  # noqa: E402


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


def read_curves(case):
    lines = case.data["curves"].decode("ascii").splitlines()
    return [c for c in ([int(v) for v in line.split()] for line in lines) if c]


def answer(case):
    curves = read_curves(case)
    if "max_knots" in case:
        t, pairs = entry_knots(curves, case.number("max_knots"))
        case["tolerance"] = repr(t)
        case["knots"] = [v for k in pairs for v in k]
    else:
        t = float(case["tolerance"])
        case.data["knots"] = "".join(" ".join("%d %d" % k for k in knots(c, t)) + "\n"
                                     for c in curves).encode("ascii")


if __name__ == "__main__":
    opcases.answer_all(answer)
