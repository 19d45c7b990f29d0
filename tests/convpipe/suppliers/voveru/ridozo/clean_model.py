#!/usr/bin/python3
"""Models of the cleaning operations, typed from their definitions.

Usage: clean_model.py DIR
DIR/manifest holds lines; NAME.src holds W x H bytes (non-zero = set), row by row; each
line writes NAME.exp, W x H bytes of 0 and 1.
  "large NAME W H R"  the large-area cleaning with reduction R (1, 2, 4):
      (source AND NOT M') OR (opening of the source by the R-brick AND M'), where M is the
      page OR-reduced by R (2 x 2 blocks per halving, sizes rounded down), closed by the
      2 x 2 brick, opened by the 1 x 10 and then the 10 x 1 bar, dilated by the 8 x 1 and
      then the 1 x 8 bar, and M' is M enlarged R times, clear beyond it. Bricks: 2 x 2
      centred at (0, 0), 3 x 3 and 4 x 4 at (1, 1); a w x h bar at ((w - 1) / 2, (h - 1) / 2).
      Pixels outside the image are clear for every operation (scipy.ndimage with a constant
      0 border).
  "keep NAME W H SIZE"  the 8-connected components (scipy.ndimage.label) whose box is wider
      or taller than SIZE.
"""
import os
import sys

import numpy as np
from scipy import ndimage


def brick(w, h):
    return w, h, (w - 1) // 2, (h - 1) // 2


def dilate(img, el):
    w, h, cx, cy = el
    return ndimage.maximum_filter(img.astype(np.uint8), size=(h, w), mode="constant", cval=0,
                                  origin=(h - 1 - cy - h // 2, w - 1 - cx - w // 2)) != 0


def erode(img, el):
    w, h, cx, cy = el
    return ndimage.minimum_filter(img.astype(np.uint8), size=(h, w), mode="constant", cval=0,
                                  origin=(cy - h // 2, cx - w // 2)) != 0


def opening(img, el):
    return dilate(erode(img, el), el)


def closing(img, el):
    return erode(dilate(img, el), el)


def or_reduce(img, levels):
    for _ in range(levels):
        h, w = img.shape[0] // 2 * 2, img.shape[1] // 2 * 2
        a = img[:h, :w]
        img = a[0::2, 0::2] | a[1::2, 0::2] | a[0::2, 1::2] | a[1::2, 1::2]
    return img


def large(img, r):
    m = or_reduce(img, {1: 0, 2: 1, 4: 2}[r])
    m = closing(m, (2, 2, 0, 0))
    m = opening(m, brick(1, 10))
    m = opening(m, brick(10, 1))
    m = dilate(m, brick(8, 1))
    m = dilate(m, brick(1, 8))
    full = np.zeros_like(img)
    big = np.kron(m, np.ones((r, r), bool))
    full[:big.shape[0], :big.shape[1]] = big
    e = {1: (2, 2, 0, 0), 2: (3, 3, 1, 1), 4: (4, 4, 1, 1)}[r]
    return (img & ~full) | (opening(img, e) & full)


def keep(img, size):
    labels, _ = ndimage.label(img, structure=np.ones((3, 3), int))
    out = np.zeros_like(img)
    for i, sl in enumerate(ndimage.find_objects(labels), start=1):
        if sl[0].stop - sl[0].start > size or sl[1].stop - sl[1].start > size:
            out |= labels == i
    return out


def main():
    d = sys.argv[1]
    for line in open(os.path.join(d, "manifest")):
        op, name, w, h, arg = line.split()
        w, h, arg = int(w), int(h), int(arg)
        img = np.fromfile(os.path.join(d, name + ".src"), dtype=np.uint8).reshape(h, w) != 0
        out = large(img, arg) if op == "large" else keep(img, arg)
        out.astype(np.uint8).tofile(os.path.join(d, name + ".exp"))


if __name__ == "__main__":
    main()
