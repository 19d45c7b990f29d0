"""NumPy model of the grey-mask row kernels, from their definitions.

Reads manifest.txt from the folder given; each line "name kind depth pixels" names
name.a (first source or grey pixels), name.b (second source), name.m (one mask value a
pixel: a 0/1 bit, or a 4-bit weight), each `pixels` uint8 values in pixel order, and
writes name.exp, the `pixels` output values:
  ornot / andnot (depth 2, 4 or 8): grey where the bit is set, else all ones / grey where
      the bit is clear, else 0
  select: b where the bit is set, else a;  and: 0 or a;  or: b or 255;  expand: 0 or 255
  blend: (17 w a + (255 - 17 w) b + 127) // 255;  first: b = 0;  second: a = 255;
      none: a = 255, b = 0

usage: greymask_model.py <folder>
"""
import os
import sys
import numpy as np


def main():
    folder = sys.argv[1]
    with open(os.path.join(folder, "manifest.txt")) as f:
        lines = [l.split() for l in f if l.strip()]
    for name, kind, depth, pixels in lines:
        depth, pixels = int(depth), int(pixels)
        read = lambda ext: np.fromfile(os.path.join(folder, name + ext), dtype=np.uint8)[:pixels].astype(np.int64)
        a, b, m = read(".a"), read(".b"), read(".m")
        ones = (1 << depth) - 1
        if kind == "ornot":
            out = np.where(m != 0, a, ones)
        elif kind == "andnot":
            out = np.where(m != 0, 0, a)
        elif kind in ("select", "and", "or", "expand"):
            if kind in ("or", "expand"):
                a = np.full(pixels, 255)
            if kind in ("and", "expand"):
                b = np.zeros(pixels, dtype=np.int64)
            out = np.where(m != 0, b, a)
        else:
            if kind in ("second", "none"):
                a = np.full(pixels, 255)
            if kind in ("first", "none"):
                b = np.zeros(pixels, dtype=np.int64)
            out = (17 * m * a + (255 - 17 * m) * b + 127) // 255
        out.astype(np.uint8).tofile(os.path.join(folder, name + ".exp"))


main()
