#!/usr/bin/python3
"""Binary morphology typed from its definition, as the judge of the morphology kernels.

Usage: morph_model.py DIR
DIR/manifest holds lines "NAME W H EW EH CX CY OP" (OP dilate, erode, open or close);
NAME.src holds W x H bytes (non-zero = set) and NAME.el EW x EH element bytes (0 ignored,
1 hit, 2 miss), row by row. Writes NAME.exp, W x H bytes of 0 and 1.

With d = (i - CX, j - CY) for the entry in column i, row j, and every pixel outside the
image 0:
  dilation  D(p) = OR over the hits of S(p - d)
  erosion   E(p) = AND over the hits of S(p + d) and over the misses of NOT S(p + d)
  opening = dilation of the erosion, closing = erosion of the dilation.
For solid elements (every value 1) the result is also checked against scipy.ndimage's
maximum and minimum filters with a constant 0 border, and the script fails on a
difference.
"""
import os
import sys

import numpy as np
from scipy import ndimage


def shifted(img, dx, dy):
    """T(p) = img(p + (dx, dy)), 0 outside."""
    h, w = img.shape
    out = np.zeros_like(img)
    ys, ye = max(0, -dy), min(h, h - dy)
    xs, xe = max(0, -dx), min(w, w - dx)
    if ys < ye and xs < xe:
        out[ys:ye, xs:xe] = img[ys + dy:ye + dy, xs + dx:xe + dx]
    return out


def dilate(img, el, cx, cy):
    out = np.zeros_like(img)
    for j, i in zip(*np.nonzero(el == 1)):
        out |= shifted(img, -(i - cx), -(j - cy))
    return out


def erode(img, el, cx, cy):
    out = np.ones_like(img)
    for j, i in zip(*np.nonzero(el == 1)):
        out &= shifted(img, i - cx, j - cy)
    for j, i in zip(*np.nonzero(el == 2)):
        out &= ~shifted(img, i - cx, j - cy)
    return out


def scipy_check(img, el, cx, cy, op, got):
    eh, ew = el.shape
    u8 = img.astype(np.uint8)
    ero = lambda a: ndimage.minimum_filter(a, size=(eh, ew), mode="constant", cval=0,
                                           origin=(cy - eh // 2, cx - ew // 2))
    dil = lambda a: ndimage.maximum_filter(a, size=(eh, ew), mode="constant", cval=0,
                                           origin=(eh - 1 - cy - eh // 2, ew - 1 - cx - ew // 2))
    ref = {"dilate": lambda: dil(u8), "erode": lambda: ero(u8),
           "open": lambda: dil(ero(u8)), "close": lambda: ero(dil(u8))}[op]()
    return np.array_equal(ref != 0, got)


def main():
    d = sys.argv[1]
    bad = []
    for line in open(os.path.join(d, "manifest")):
        name, w, h, ew, eh, cx, cy, op = line.split()
        w, h, ew, eh, cx, cy = (int(v) for v in (w, h, ew, eh, cx, cy))
        img = np.fromfile(os.path.join(d, name + ".src"), dtype=np.uint8).reshape(h, w) != 0
        el = np.fromfile(os.path.join(d, name + ".el"), dtype=np.uint8).reshape(eh, ew)
        if op == "dilate":
            out = dilate(img, el, cx, cy)
        elif op == "erode":
            out = erode(img, el, cx, cy)
        elif op == "open":
            out = dilate(erode(img, el, cx, cy), el, cx, cy)
        else:
            out = erode(dilate(img, el, cx, cy), el, cx, cy)
        if np.all(el == 1) and not scipy_check(img, el, cx, cy, op, out):
            bad.append(name)
        out.astype(np.uint8).tofile(os.path.join(d, name + ".exp"))
    if bad:
        sys.exit("model and scipy differ: " + " ".join(bad))


main()
