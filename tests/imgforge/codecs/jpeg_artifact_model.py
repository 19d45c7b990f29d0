#!/usr/bin/env python3
"""Model of the JPEG artifact-reduction smoothing and a block-seam measure.

    jpeg_artifact_model.py CASES OUT

reads the case file CASES (tests/support/opcases.py) and writes each case to OUT with what
the model makes of it. A case of "kind" smooth gives q0, thresholds "a" (A1..A4), "b"
(B1..B4), "iterations" and the 64 samples of a block (row-major, one byte each) in "in";
the model adds "flat" (1 when the block is left alone) and the smoothed block as "out".
A case of kind seams gives an 8-bit image ("width", "height", rows in "in"); the model adds
its mean absolute step across 8-pixel block edges as "step".
"""
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests" / "support"))
import opcases  # noqa: E402


def edge_map(b, vertical, t, detailed):
    """e[i] set: an edge between sample i and i+1 along the direction; the last always set."""
    lines = b.T if vertical else b
    e = np.zeros((8, 8), dtype=bool)
    for n, p in enumerate(lines):
        p = [int(v) for v in p]
        for i in range(7):
            delta = p[i] - p[i + 1]
            if abs(delta) > t:
                e[n][i] = True
            elif detailed and abs(delta) > min(t // 3, 32):
                h = delta if i == 0 else p[i - 1] - p[i + 1]
                l = delta if i == 6 else p[i] - p[i + 2]
                e[n][i] = (delta * h > 0 and abs(h) > t) or (delta * l > 0 and abs(l) > t)
        e[n][7] = True
    return e.T if vertical else e


def smooth(b, vertical, e, w):
    lines, flags = (b.T, e.T) if vertical else (b, e)
    out = lines.copy()
    for n in range(8):
        for k in range(8):
            s, c = w * int(lines[n][k]), w
            if k >= 1 and not flags[n][k - 1]:
                s += int(lines[n][k - 1]); c += 1
            if not flags[n][k]:
                s += int(lines[n][k + 1]); c += 1
            if c > w:
                out[n][k] = (s + 1) // c
    return out.T if vertical else out


def pick(d, f, t):
    if d < t[0]:
        return 6 * d // 10
    if d < t[1]:
        return d // 4 + t[2]
    return f + t[3]


def smooth_block(q0, a, b_t, iterations, block):
    blk = np.array(block, dtype=np.int64).reshape(8, 8)
    lo, hi = int(blk.min()), int(blk.max())
    if lo >= hi:
        return None
    d = hi - lo
    t = 3 * q0 // 8
    th = tv = t
    if t < d:
        f = 3 * d // 20
        th, tv = pick(d, f, b_t), pick(d, f, a)
    m1 = edge_map(blk, True, (4 * d + 5) // 10, False)
    v = smooth(blk, True, m1, 1)
    m2 = edge_map(v, False, th, True)
    h = smooth(blk, False, m2, 1)
    m3 = edge_map(h, True, tv, True)
    for _ in range(iterations):
        h = smooth(blk, False, m2, 2)
        blk = smooth(h, True, m3, 2)
    return blk.reshape(64)


def seam_step(img):
    cols = np.abs(img[:, 8::8] - img[:, 7:-1:8]).mean()
    rows = np.abs(img[8::8, :] - img[7:-1:8, :]).mean()
    return (cols + rows) / 2


def main():
    cases = opcases.read(sys.argv[1])
    for case in cases:
        if case["kind"] == "smooth":
            r = smooth_block(case.number("q0"), case.numbers("a"), case.numbers("b"), case.number("iterations"),
                             list(case.data["in"]))
            case["flat"] = 1 if r is None else 0
            case.data["out"] = b"" if r is None else bytes(int(x) for x in r)
        elif case["kind"] == "seams":
            w, h = case.number("width"), case.number("height")
            img = np.frombuffer(case.data["in"], dtype=np.uint8).reshape(h, w).astype(np.int64)
            case["step"] = "%.6f" % seam_step(img)
        else:
            sys.exit("unknown kind " + case["kind"])
    opcases.write(sys.argv[2], cases)


if __name__ == '__main__':
    main()
