#!/usr/bin/env python3
"""SciPy models of the toolkit's connected components and of the second blob test.

Planes are raw little-endian float32 files (row after row, no padding). Components are
written as little-endian int32 rows (min x, max x, min y, max y, pixel count), sorted.

  label  IN W H THRESHOLD X0 X1 Y0 Y1 OUT
         8-connected components (scipy.ndimage.label, 3 x 3 structure) of the samples above
         THRESHOLD in columns X0..X1 and rows Y0..Y1, boxes relative to that area
  labels MANIFEST
         the same for every line of MANIFEST, each the arguments of label
  corpus FILE OUT_PLANE OUT
         a sample scan as a plane (1 where ink, 0 elsewhere) and its components at 0.5
  step2  MASK IMAGE W H OUT
         the second blob test: OUT is the image plane after it; prints the blobs kept
"""
import sys

import numpy as np
from scipy import ndimage

EIGHT = np.ones((3, 3), dtype=int)


def read(path, w, h):
    return np.fromfile(path, dtype="<f4").reshape(h, w)


def components(fg):
    labels, n = ndimage.label(fg, structure=EIGHT)
    rows = []
    for k, sl in enumerate(ndimage.find_objects(labels), start=1):
        ys, xs = sl
        count = int((labels[sl] == k).sum())
        rows.append((xs.start, xs.stop - 1, ys.start, ys.stop - 1, count))
    return sorted(rows)


def write_components(path, rows):
    np.array(rows, dtype="<i4").reshape(-1, 5).tofile(path)


def box(sel):
    ys, xs = np.nonzero(sel)
    return xs.min(), xs.max(), ys.min(), ys.max(), len(xs)


def step2(mask, image):
    """The second blob test as the toolkit describes it, one mask blob after another."""
    h, w = mask.shape
    m = min(w, h)
    mlabels, mcount = ndimage.label(mask > np.float32(0.1), structure=EIGHT)
    keep = np.zeros(mask.shape, dtype=bool)
    kept = 0
    for r in range(1, mcount + 1):
        own = mlabels == r
        x0, x1, y0, y1, count = box(own)
        bw, bh = x1 - x0 + 1, y1 - y0 + 1
        ax0, ax1 = max(0, x0 - 2 * bw), min(w - 1, x1 + 2 * bw)
        ay0, ay1 = max(0, y0 - 2 * bh), min(h - 1, y1 + 2 * bh)
        total = float(mask[own].astype(np.float64).sum())
        threshold = np.float32(total * 0.25 / count)
        sub = image[ay0:ay1 + 1, ax0:ax1 + 1]
        ilabels, icount = ndimage.label(sub > threshold, structure=EIGHT)
        inside = own[ay0:ay1 + 1, ax0:ax1 + 1] & (ilabels > 0)
        votes = np.bincount(ilabels[inside], minlength=icount + 1)
        if icount == 0 or votes.max() == 0:
            continue
        winner = int(np.argmax(votes))  # the first of equals: scipy numbers in raster order
        wx0, wx1, wy0, wy1, wcount = box(ilabels == winner)
        ww, wh = wx1 - wx0 + 1, wy1 - wy0 + 1
        ok = (0.005 * m < ww < 0.1 * m and 0.005 * m < wh < 0.1 * m and ww <= 2 * wh and wh <= 2 * ww
              and wcount / (ww * wh) > 0.25 and count / wcount > 0.25)
        if ok:
            kept += 1
            keep[ay0:ay1 + 1, ax0:ax1 + 1] |= ilabels == winner
    out = image.copy()
    out[~keep] = 0
    return out, kept


def label(args):
    w, h = int(args[1]), int(args[2])
    plane = read(args[0], w, h)
    t = np.float32(float(args[3]))
    x0, x1, y0, y1 = (int(v) for v in args[4:8])
    write_components(args[8], components(plane[y0:y1 + 1, x0:x1 + 1] > t))


def main(argv):
    if len(argv) == 11 and argv[1] == "label":
        label(argv[2:])
        return 0
    if len(argv) == 3 and argv[1] == "labels":
        for line in open(argv[2]):
            if line.strip():
                label(line.split())
        return 0
    if len(argv) == 5 and argv[1] == "corpus":
        from PIL import Image
        page = np.asarray(Image.open(argv[2]).convert("L"))
        ink = (page < 128).astype(np.uint8)
        sys.stdout.write("%d %d\n" % (ink.shape[1], ink.shape[0]))
        ink.tofile(argv[3])
        write_components(argv[4], components(ink > 0))
        return 0
    if len(argv) == 7 and argv[1] == "step2":
        w, h = int(argv[4]), int(argv[5])
        out, kept = step2(read(argv[2], w, h), read(argv[3], w, h))
        np.ascontiguousarray(out, dtype="<f4").tofile(argv[6])
        sys.stdout.write("%d\n" % kept)
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
