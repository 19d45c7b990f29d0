"""Independent model of the subsampling routines, in NumPy.

Reads manifest.txt from the folder given. Each line "name kind width height args..." names
a file name.src of height x width pixel values (uint8, row by row) and writes name.exp:
  dec n          a[::n, ::n] cut to (height // n, width // n)
  third depth    the two-thirds reduction: every 3 x 3 block gives 2 x 2 pixels, each from
                 its corner pixel a, the middle pixel b of the corner's row and the middle
                 pixel c of the corner's column: (2a + b + c) // 4 at depth 4,
                 a // 2 + b // 4 + c // 4 at depth 8
  vert rule n    groups of n rows combined by rule (or: any, and: all, first)
  horiz rule n   groups of n pixels of each row combined the same way
  both v h n     vert v, then horiz h

usage: subsample_model.py <folder>
"""
import os
import sys
import numpy as np


def combine(a, rule, n, axis):
    if axis == 0:
        g = a[: a.shape[0] // n * n].reshape(a.shape[0] // n, n, a.shape[1])
        ax = 1
    else:
        g = a[:, : a.shape[1] // n * n].reshape(a.shape[0], a.shape[1] // n, n)
        ax = 2
    if rule == "or":
        return g.any(axis=ax).astype(np.uint8)
    if rule == "and":
        return g.all(axis=ax).astype(np.uint8)
    return np.take(g, 0, axis=ax)


def third(a, depth):
    h, w = a.shape
    oh, ow = 2 * h // 3, 2 * w // 3
    y = np.arange(oh)
    x = np.arange(ow)
    by, bx = 3 * (y // 2), 3 * (x // 2)
    cy = np.where(y % 2 == 1, by + 2, by)
    cx = np.where(x % 2 == 1, bx + 2, bx)
    a = a.astype(np.int32)
    pa = a[cy[:, None], cx[None, :]]
    pb = a[cy[:, None], (bx + 1)[None, :]]
    pc = a[(by + 1)[:, None], cx[None, :]]
    if depth == 4:
        out = (2 * pa + pb + pc) // 4
    else:
        out = pa // 2 + pb // 4 + pc // 4
    return out.astype(np.uint8)


def main(folder):
    with open(os.path.join(folder, "manifest.txt")) as f:
        for line in f:
            name, kind, w, h, *args = line.split()
            a = np.fromfile(os.path.join(folder, name + ".src"), dtype=np.uint8)
            a = a.reshape(int(h), int(w))
            if kind == "dec":
                n = int(args[0])
                out = a[::n, ::n][: a.shape[0] // n, : a.shape[1] // n]
            elif kind == "third":
                out = third(a, int(args[0]))
            elif kind == "vert":
                out = combine(a, args[0], int(args[1]), 0)
            elif kind == "horiz":
                out = combine(a, args[0], int(args[1]), 1)
            elif kind == "both":
                n = int(args[2])
                out = combine(combine(a, args[0], n, 0), args[1], n, 1)
            else:
                raise SystemExit("unknown kind " + kind)
            np.ascontiguousarray(out, dtype=np.uint8).tofile(os.path.join(folder, name + ".exp"))


if __name__ == "__main__":
    main(sys.argv[1])
