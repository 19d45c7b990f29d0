#!/usr/bin/python3
"""Component lists typed from their definition with scipy.ndimage.label, as the judge of the
component records.

Usage: ccs_model.py DIR
DIR/manifest holds lines
  "list NAME W H CONN MINW MINH": NAME.src holds W x H bytes (non-zero = set), row by row;
      writes NAME.exp, one block per component whose box is at least MINW x MINH, in the
      order of the list (the component finished last first: components finish at their
      bottom row, top to bottom, and within one row by the column of their rightmost pixel
      there, left to right):
        "box X Y W H" (image coordinates), the box's rows as 0/1 characters, then
        "rows" and per row of the component, bottom row first, its leftmost and rightmost
        column.
      CONN 1 is 8-connectivity, 0 4-connectivity.
  "ramp NAME W H": NAME.src as above (8-connected components) and NAME.grey W x H bytes;
      writes NAME.exp, the grey page with every run of every component (a row's maximal run
      of its pixels) rewritten as a ramp between the run's end values: step =
      trunc((R - L) * 256 / (e - s)), pixel s + k = floor((L * 256 + k * step) / 256).
"""
import os
import sys

import numpy as np
from scipy import ndimage


def components(img, conn):
    structure = np.ones((3, 3), int) if conn else None
    labels, n = ndimage.label(img, structure=structure)
    out = []
    for i, sl in enumerate(ndimage.find_objects(labels), start=1):
        mask = labels[sl] == i
        y0, x0 = sl[0].start, sl[1].start
        bottom = sl[0].stop - 1
        right = x0 + np.nonzero(mask[-1])[0].max()
        out.append((bottom, right, x0, y0, mask))
    out.sort(key=lambda c: (c[0], c[1]), reverse=True)
    return out


def runs_of(row):
    hit = np.concatenate(([0], row.astype(np.int8), [0]))
    d = np.diff(hit)
    return list(zip(np.nonzero(d == 1)[0], np.nonzero(d == -1)[0] - 1))


def main():
    d = sys.argv[1]
    for line in open(os.path.join(d, "manifest")):
        f = line.split()
        name, w, h = f[1], int(f[2]), int(f[3])
        img = np.fromfile(os.path.join(d, name + ".src"), dtype=np.uint8).reshape(h, w) != 0
        if f[0] == "list":
            conn, minw, minh = int(f[4]), int(f[5]), int(f[6])
            text = []
            for _, _, x0, y0, mask in components(img, conn):
                mh, mw = mask.shape
                if mw < minw or mh < minh:
                    continue
                text.append("box %d %d %d %d" % (x0, y0, mw, mh))
                text += ["".join("1" if v else "0" for v in r) for r in mask]
                text.append("rows")
                for r in range(mh - 1, -1, -1):
                    cols = np.nonzero(mask[r])[0]
                    text.append("%d %d" % (x0 + cols.min(), x0 + cols.max()))
            open(os.path.join(d, name + ".exp"), "w").write("".join(t + "\n" for t in text))
        else:
            grey = np.fromfile(os.path.join(d, name + ".grey"), dtype=np.uint8).reshape(h, w)
            out = grey.astype(np.int64)
            for _, _, x0, y0, mask in components(img, 1):
                for r in range(mask.shape[0]):
                    for s, e in runs_of(mask[r]):
                        s, e, y = s + x0, e + x0, r + y0
                        if s == e:
                            continue
                        left, right = int(out[y, s]), int(out[y, e])
                        step = int((right - left) * 256 / (e - s))
                        for k in range(e - s + 1):
                            out[y, s + k] = (left * 256 + k * step) // 256
            out.astype(np.uint8).tofile(os.path.join(d, name + ".exp"))


if __name__ == "__main__":
    main()
