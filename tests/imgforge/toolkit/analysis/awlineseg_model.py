#!/usr/bin/env python3
"""Cases and judge of the auto-window line segments.

  awlineseg_model.py CASEFILE          writes the cases: "filt" (1 where awLineFilt.yes) and
                                       "ht" (1 where htProtect.yes) planes, lines x width
  awlineseg_model.py judge CASEFILE DIR  checks DIR/<k>_LSIF.dat, _LSET.dat, _SIZE.dat of
                                       case k against scipy.ndimage.label

The regions are those of scipy.ndimage.label, 4-connected, per value (inside and outside
awLineFilt.yes apart); the outside regions touching the top edge are one region with label
0. Each region must be exactly the pixels whose LSIF label has one root in LSET, with
NumPy's pixel and halftone sums over the labels of that root; each line's run lengths add
to the width, SIZE holds width, height and the segment line count.
"""
import os
import sys

import numpy as np
from scipy import ndimage

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def make(path):
    rng = np.random.default_rng(218)
    made = []

    def add(name, filt, ht=None, lfht=0):
        filt = np.asarray(filt, np.uint8)
        ht = np.zeros_like(filt) if ht is None else np.asarray(ht, np.uint8)
        made.append(opcases.Case(name=name, width=filt.shape[1], lines=filt.shape[0], lfht=lfht,
                                 data={"filt": filt.tobytes(), "ht": ht.tobytes()}))

    for i, density in enumerate((0.3, 0.5, 0.7)):
        f = (rng.random((23, 41)) < density).astype(np.uint8)
        add("random %d" % i, f, (rng.random(f.shape) < 0.4).astype(np.uint8))
    # Long horizontal strokes over vertical ones: labels met twice, where a join that
    # replaced a parent would split a region.
    f = (rng.random((40, 60)) < 0.55).astype(np.uint8)
    f[::3, :] = 1 - f[::3, :] * (rng.random((14, 60)) < 0.2)
    add("strokes", f)
    # The smallest plane found where giving the larger label the smaller as its parent,
    # replacing the one it had, leaves one region with two roots.
    add("a label joined twice", [[1, 1, 1, 0, 1, 0, 1, 1], [0, 0, 1, 0, 0, 0, 0, 1], [1, 1, 0, 1, 1, 1, 0, 1],
                                 [0, 1, 1, 1, 0, 1, 1, 1], [0, 1, 1, 1, 0, 0, 1, 0], [1, 1, 0, 0, 0, 1, 0, 1]])
    f = np.zeros((9, 21), np.uint8)
    f[1:8, 2] = f[1:8, 18] = 1  # a U whose arms meet at the bottom
    f[7, 2:19] = 1
    add("U shape", f, f)
    f = np.zeros((8, 33), np.uint8)
    f[6, 0:33] = 1  # a comb: teeth 0..7 rows, joined one by one at row 6
    for t in range(0, 33, 4):
        f[0:6, t] = 1
    add("comb", f, lfht=1)
    add("nothing tagged", np.zeros((5, 13), np.uint8), (rng.random((5, 13)) < 0.5).astype(np.uint8))
    f = np.ones((4, 10), np.uint8)
    add("all tagged, lfht", f, lfht=1)
    opcases.write(path, made)


def read_rows(path, width):
    with open(path, encoding="ascii") as fh:
        return [[int(v) for v in line.split()] for line in fh]


def judge(casefile, folder):
    for k, c in enumerate(opcases.read(casefile)):
        w, h, lfht = int(c["width"]), int(c["lines"]), int(c["lfht"])
        filt = np.frombuffer(c.data["filt"], np.uint8).reshape(h, w)
        ht = np.ones((h, w), np.uint8) if lfht else np.frombuffer(c.data["ht"], np.uint8).reshape(h, w)
        base = os.path.join(folder, "%d_" % k)
        lsif = read_rows(base + "LSIF.dat", w)
        lset = read_rows(base + "LSET.dat", w)
        size = read_rows(base + "SIZE.dat", w)
        assert lsif[-1] == [0, 0, 0] and lset[-1] == [0, 0, 0, 0], c["name"]
        assert size == [[w, h, len(lsif) - 1]], (c["name"], size)
        labels = np.zeros((h, w), np.int64)
        y, x = 0, 0
        for lab, val, length in lsif[:-1]:
            assert val == (2 if filt[y, x] else 1), (c["name"], y, x)
            labels[y, x:x + length] = lab
            x += length
            assert x <= w, (c["name"], "runs pass the width", y)
            if x == w:
                y, x = y + 1, 0
        assert y == h and x == 0, (c["name"], "lines", y)
        roots = np.array([r[0] for r in lset[:-1]])
        assert all(roots[roots[l]] == roots[l] for l in range(len(roots))), c["name"]
        ours = roots[labels]
        for value, plane in ((2, filt == 1), (1, filt == 0)):
            lab, count = ndimage.label(plane)  # 4-connected
            if value == 1:
                top = set(lab[0][lab[0] > 0])
                for t in top:
                    lab[lab == t] = -1
            for region in [r for r in set(lab[plane].tolist())]:
                where = lab == region
                got = set(ours[where].tolist())
                assert len(got) == 1, (c["name"], value, "region has roots", got)
                root = got.pop()
                if region == -1:
                    assert root == 0, (c["name"], "top edge not joined to label 0")
                assert np.array_equal(ours == root, where), (c["name"], "root covers more", root)
                members = np.flatnonzero(roots == root)
                pixels = sum(lset[m][2] for m in members)
                halftone = sum(lset[m][3] for m in members)
                assert pixels == int(where.sum()), (c["name"], root, pixels)
                assert halftone == int(ht[where].sum()), (c["name"], root, halftone)
        print("ok", c["name"])


if __name__ == "__main__":
    if sys.argv[1] == "judge":
        judge(sys.argv[2], sys.argv[3])
    else:
        make(sys.argv[1])
