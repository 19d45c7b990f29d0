#!/usr/bin/python3
"""Grey morphology judged by scipy.ndimage's maximum and minimum filters.

Usage: greymorph_model.py DIR
DIR/manifest holds lines "NAME W H EW EH CX CY OP BORDER": OP dilate, erode, open or
close; BORDER "const" (outside samples 0 for dilation, 255 for erosion) or "extreme"
(the smallest sample of the image being dilated, the largest of the image being eroded).
NAME.src holds W x H bytes, NAME.el EW x EH element bytes (1 marks a hit). Writes
NAME.exp, W x H bytes.

The element is not reflected: with its centre (CX, CY) on p, it covers p + (i - CX, j - CY)
for its hits (i, j), which is the filter's footprint with origin (CY - EH // 2, CX - EW // 2).
"""
import os
import sys

import numpy as np
from scipy import ndimage


def run(img, fp, cx, cy, op, border):
    eh, ew = fp.shape
    origin = (cy - eh // 2, cx - ew // 2)

    def dil(a):
        cval = 0 if border == "const" else int(a.min())
        return ndimage.maximum_filter(a, footprint=fp, mode="constant", cval=cval, origin=origin)

    def ero(a):
        cval = 255 if border == "const" else int(a.max())
        return ndimage.minimum_filter(a, footprint=fp, mode="constant", cval=cval, origin=origin)

    return {"dilate": lambda: dil(img), "erode": lambda: ero(img),
            "open": lambda: dil(ero(img)), "close": lambda: ero(dil(img))}[op]()


def main():
    d = sys.argv[1]
    with open(os.path.join(d, "manifest")) as f:
        for line in f:
            name, w, h, ew, eh, cx, cy, op, border = line.split()
            w, h, ew, eh, cx, cy = map(int, (w, h, ew, eh, cx, cy))
            img = np.fromfile(os.path.join(d, name + ".src"), dtype=np.uint8).reshape(h, w)
            el = np.fromfile(os.path.join(d, name + ".el"), dtype=np.uint8).reshape(eh, ew)
            out = run(img, el == 1, cx, cy, op, border)
            out.astype(np.uint8).tofile(os.path.join(d, name + ".exp"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
