"""Independent model of the expansions and the grey min/max halving, in NumPy.

Reads manifest.txt from the folder given. Each line "name kind width height args..." names
a file name.src of height x width pixel values (uint8, row by row) and writes name.exp:
  repeat f          every pixel repeated f times across and down
  vrep f / hrep f   rows / pixels repeated f times
  match sw sh       the source is the reference; name.small holds sh x sw pixels; the
                    reference AND the small raster repeated to the reference's size
                    (factor 1 for equal sizes, else the first k of 2..32 with
                    k s <= d < k s + k); reference pixels outside the repeated area kept,
                    except those in the last 32-pixel word of a masked row when both
                    factors exceed 1
  reduce m1 m2 ..   successive 2 x 2 block halvings, m 0 the minimum, 1 the maximum

usage: expand_model.py <folder>
"""
import os
import sys
import numpy as np


def factor(s, d):
    if s == d:
        return 1
    for k in (2, 4, 8, 16, 32):
        if k * s <= d < k * s + k:
            return k
    raise SystemExit("no factor for %d -> %d" % (s, d))


def match(ref, small):
    h, w = ref.shape
    sh, sw = small.shape
    fx, fy = factor(sw, w), factor(sh, h)
    big = np.kron(small, np.ones((fy, fx), dtype=np.uint8))
    out = ref.copy()
    bh, bw = big.shape
    out[:bh, :bw] &= big
    if min(fx, fy) > 1:
        end = min(w, (bw + 31) // 32 * 32)
        out[:bh, bw:end] = 0
    return out


def reduce(a, modes):
    for m in modes:
        h, w = a.shape[0] // 2, a.shape[1] // 2
        b = a[: 2 * h, : 2 * w].reshape(h, 2, w, 2)
        a = b.max(axis=(1, 3)) if m == 1 else b.min(axis=(1, 3))
    return a


def main(folder):
    with open(os.path.join(folder, "manifest.txt")) as f:
        for line in f:
            name, kind, w, h, *args = line.split()
            a = np.fromfile(os.path.join(folder, name + ".src"), dtype=np.uint8)
            a = a.reshape(int(h), int(w))
            if kind == "repeat":
                n = int(args[0])
                out = np.repeat(np.repeat(a, n, axis=0), n, axis=1)
            elif kind == "vrep":
                out = np.repeat(a, int(args[0]), axis=0)
            elif kind == "hrep":
                out = np.repeat(a, int(args[0]), axis=1)
            elif kind == "match":
                small = np.fromfile(os.path.join(folder, name + ".small"), dtype=np.uint8)
                out = match(a, small.reshape(int(args[1]), int(args[0])))
            elif kind == "reduce":
                out = reduce(a, [int(m) for m in args])
            else:
                raise SystemExit("unknown kind " + kind)
            np.ascontiguousarray(out, dtype=np.uint8).tofile(os.path.join(folder, name + ".exp"))


if __name__ == "__main__":
    main(sys.argv[1])
