#!/usr/bin/python3
"""Connected components of a 1-bit page, as an independent judge of the finders.

Usage: conncomp_model.py PAGE WIDTH HEIGHT CONNECTIVITY
       conncomp_model.py decode IMAGE PAGE
PAGE holds WIDTH x HEIGHT bytes, one per pixel (non-zero = set), row by row.
Labels with scipy.ndimage.label (4-connected for 0, 8-connected for 1) and prints one
line per component, "x y width height area runs", in the order the finders deliver:
by the row after the component's last row, then by the column of its rightmost run in
that last row.
The decode form reads a 1-bit image file with Pillow, writes its pixels to PAGE (1 for
black) and prints "WIDTH HEIGHT".
"""
import sys

import numpy as np
from scipy import ndimage


def decode(image, page):
    from PIL import Image

    img = Image.open(image).convert("1")
    black = np.asarray(img, dtype=bool) == 0
    black.astype(np.uint8).tofile(page)
    print(img.width, img.height)


def main():
    if sys.argv[1] == "decode":
        decode(sys.argv[2], sys.argv[3])
        return
    path, w, h, conn = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    img = np.fromfile(path, dtype=np.uint8).reshape(h, w) != 0
    structure = np.ones((3, 3), bool) if conn else ndimage.generate_binary_structure(2, 1)
    labels, n = ndimage.label(img, structure=structure)
    if n == 0:
        return
    idx = np.arange(1, n + 1)
    area = ndimage.sum_labels(img, labels, idx).astype(np.int64)
    # A run starts at a set pixel whose left neighbour is clear; runs of one component in
    # a row are always apart, so run starts count the runs.
    starts = img.copy()
    starts[:, 1:] &= ~img[:, :-1]
    runs = np.bincount(labels[starts], minlength=n + 1)[1:]
    out = []
    for k, sl in enumerate(ndimage.find_objects(labels)):
        ys, xs = sl
        last = labels[ys.stop - 1, xs] == k + 1
        rightmost = xs.start + int(np.nonzero(last)[0].max())
        out.append((ys.stop, rightmost, xs.start, ys.start, xs.stop - xs.start,
                    ys.stop - ys.start, int(area[k]), int(runs[k])))
    out.sort()
    print("\n".join("%d %d %d %d %d %d" % o[2:] for o in out))


main()
