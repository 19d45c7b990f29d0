"""Independent model of the colour and depth conversions of rasters, by NumPy.

Reads manifest.txt from the folder given; each line "name rule width height" names a
file name.src of pixel values (uint8, row by row; three bytes R, G, B a pixel for the
RGB rules) and writes name.exp, the height x width uint8 values the rule gives:
  quantize  round(0.252939 R) + round(0.684458 G) + round(0.062603 B), halves up
  bt601     floor(0.299 R) + floor(0.587 G) + floor(0.114 B)
  fast      floor(R / 4) + floor(G / 2) + floor(floor(G / 2) / 4) + floor(B / 8)
  d4to8     17 v (4-bit v)
  d8to4     v >> 4
The weights are those of the conversions' own definitions, worked in floating point.

usage: convert_model.py <folder>
"""
import os
import sys
import numpy as np


def half_up(x):
    return np.floor(x + 0.5)


def rule(name, a):
    if name in ("quantize", "bt601", "fast"):
        r, g, b = (a[..., i].astype(np.float64) for i in range(3))
        if name == "quantize":
            y = half_up(0.252939 * r) + half_up(0.684458 * g) + half_up(0.062603 * b)
        elif name == "bt601":
            y = np.floor(0.299 * r) + np.floor(0.587 * g) + np.floor(0.114 * b)
        else:
            g2 = np.floor(g / 2)
            y = np.floor(r / 4) + g2 + np.floor(g2 / 4) + np.floor(b / 8)
        return y.astype(np.uint8)
    if name == "d4to8":
        return (a.astype(np.uint16) * 17).astype(np.uint8)
    if name == "d8to4":
        return a >> 4
    raise SystemExit("unknown rule " + name)


def main(folder):
    with open(os.path.join(folder, "manifest.txt")) as f:
        for line in f:
            name, r, w, h = line.split()
            a = np.fromfile(os.path.join(folder, name + ".src"), dtype=np.uint8)
            shape = (int(h), int(w), 3) if r in ("quantize", "bt601", "fast") else (int(h), int(w))
            rule(r, a.reshape(shape)).tofile(os.path.join(folder, name + ".exp"))


if __name__ == "__main__":
    main(sys.argv[1])
