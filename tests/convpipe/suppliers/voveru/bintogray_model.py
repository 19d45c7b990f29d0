"""Independent model of the bilevel-to-grey renderings, in NumPy and SciPy.

Reads manifest.txt from the folder given. Each line "name kind width height args..." names
a file name.src of height x width pixel values (uint8 0 or 1, row by row; 1 black) and
writes name.exp:
  gray type first count    name.table holds 512 grey levels. Window codes from
                           scipy.ndimage.correlate of the bits with the weights 256 .. 1
                           over a white border; type 1: table[code] of rows first ..
                           first + count - 1; type 2: (T + T) // 4 + (T + T) // 4 over each
                           2 x 2 block of those rows. A group of 32 source columns whose
                           windows (the three rows, its 32 columns, the next 32 and the one
                           before) see no black pixel gives 255 (type 2: 127 from each pass).
  paint depth l1 l2        name.b holds mask B: A -> 0, only B -> l1, both -> l2 (l2 0: 0),
                           neither -> white (15 or 255)

usage: bintogray_model.py <folder>
"""
import os
import sys
import numpy as np
from scipy.ndimage import correlate

WEIGHTS = np.array([[256, 128, 64], [32, 16, 8], [4, 2, 1]], dtype=np.int64)


def gray(bits, table, kind, first, count):
    h, w = bits.shape
    count = count or h
    groups = (w + 31) // 32
    # The frame: 32 white rows below, white columns to the next whole group and one more.
    padded = np.zeros((h + 33, groups * 32 + 64), dtype=np.int64)
    padded[:h, :w] = bits
    codes = correlate(padded, WEIGHTS, mode="constant", cval=0)
    t = table[codes]
    black = padded.copy()

    def blank(r, g):
        # rows r - 1 .. r + 1, columns 32 g - 1 .. 32 g + 63
        lo = max(r - 1, 0)
        c0 = 32 * g - 1
        area = black[lo : r + 2, max(c0, 0) : 32 * g + 64]
        return not area.any()

    if kind == 1:
        out = np.zeros((count, w), dtype=np.int64)
        for k in range(count):
            r = first + k
            for x in range(w):
                out[k, x] = 255 if blank(r, x // 32) else t[r, x]
        return out
    oh, ow = count // 2, w // 2
    out = np.zeros((oh, ow), dtype=np.int64)
    for k in range(oh):
        for X in range(ow):
            v = 0
            for r in (first + 2 * k, first + 2 * k + 1):
                v += 127 if blank(r, (2 * X) // 32) else (t[r, 2 * X] + t[r, 2 * X + 1]) >> 2
            out[k, X] = v
    return out


def main(folder):
    with open(os.path.join(folder, "manifest.txt")) as f:
        for line in f:
            name, kind, w, h, *args = line.split()
            a = np.fromfile(os.path.join(folder, name + ".src"), dtype=np.uint8).astype(np.int64)
            a = a.reshape(int(h), int(w))
            if kind == "gray":
                table = np.fromfile(os.path.join(folder, name + ".table"), dtype=np.uint8).astype(np.int64)
                out = gray(a, table, int(args[0]), int(args[1]), int(args[2]))
            elif kind == "paint":
                b = np.fromfile(os.path.join(folder, name + ".b"), dtype=np.uint8).reshape(a.shape)
                white = 15 if args[0] == "4" else 255
                l1, l2 = int(args[1]), int(args[2])
                out = np.where(a == 1, np.where(b == 1, l2, 0), np.where(b == 1, l1, white))
            else:
                raise SystemExit("unknown kind " + kind)
            np.ascontiguousarray(out, dtype=np.uint8).tofile(os.path.join(folder, name + ".exp"))


if __name__ == "__main__":
    main(sys.argv[1])
