#!/usr/bin/python3
"""Models of the page measures, typed from their definitions.

Usage: imginfo_model.py DIR
DIR/manifest holds lines; NAME.src holds W x H bytes (non-zero = set), row by row.
  "orient NAME W H DPI"  writes NAME.exp: the text direction and the orientation as two
      int32. The work page is the page rank-reduced by 2 (threshold 2) above 100 dpi, less
      its opening by a 5 x 5 square; base its count. Each ladder closes it by bars 3, 5, 7,
      9 long (across, then down) and stops at the first count >= 1.2 base (the fourth
      whatever). Across wins at a shorter step, or at equal steps a larger count. The ends:
      the work page opened by a 5-long bar along the lines and dilated by a 5-long bar
      across; the pixels with the map clear 2 before (first ends) and 2 after (last ends),
      ANDed with the work page and counted; 0 / 180 (across) or 90 / 270 (down) by
      last < first.
  "density NAME W H X Y RW RH T S"  writes NAME.exp: the four strip coverages (top, left,
      right, bottom) and the framed flag as int32; S 1 reads NAME.second (W x H bytes) as
      the second raster. A strip's coverage is the number of lines across it (columns of
      the top and bottom strips, rows of the side strips) holding a set pixel.
  "colours NAME W H C CONN"  NAME.col holds C planes of W x H bytes. Writes NAME.exp as
      int32 records (bottom row, first-run start, x, y, w, h, samples, mean0-2) sorted:
      components of scipy.ndimage.label (4- or 8-connected); samples along each row run
      from the first to the last pixel of the thinned mask (runstats_model.thin) in it.
  "group NAME TYPE A B"  NAME.src holds int32 records (mean0-2, samples) in list order.
      Writes NAME.exp: per cluster in list order: count, means, sums, member count, then
      the member indices in member-list order (int32).
"""
import os
import sys

import numpy as np
from scipy import ndimage

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from runstats_model import thin  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lines_model import dilate, el, erode, rank  # noqa: E402


def orient(img, dpi):
    work = rank(img, 2) if dpi > 100 else img.copy()
    work &= ~dilate(erode(work, el(5, 5)), el(5, 5))
    base = int(work.sum())

    def ladder(across):
        for k, n in enumerate((3, 5, 7, 9)):
            e = el(n, 1) if across else el(1, n)
            c = int(erode(dilate(work, e), e).sum())
            if c >= 1.2 * base:
                break
        return k + 1, c

    sh, ch = ladder(True)
    sv, cv = ladder(False)
    across = sh < sv or (sh == sv and cv - base < ch - base)
    along, thick = (el(5, 1), el(1, 5)) if across else (el(1, 5), el(5, 1))
    m = dilate(dilate(erode(work, along), along), thick)
    first, last = m.copy(), m.copy()
    if across:
        first[:, 2:] &= ~m[:, :-2]
        last[:, :-2] &= ~m[:, 2:]
    else:
        first[2:] &= ~m[:-2]
        last[:-2] &= ~m[2:]
    f, l = int((first & work).sum()), int((last & work).sum())
    angle = (0 if l < f else 180) if across else (90 if l < f else 270)
    return [0 if across else 90, angle]


def density(img, second, x, y, w, h, t):
    gw, gh = max(w // 10, 1), max(h // 10, 1)
    top = img[y:y + gh, x:x + w].any(axis=0).sum()
    left = img[y:y + h, x:x + gw].any(axis=1).sum()
    right = img[y:y + h, x + w - gw:x + w].any(axis=1).sum()
    bottom = img[y + h - gh:y + h, x:x + w].any(axis=0).sum()
    s = int(top + left + right + bottom)
    framed = 1 if t < s * 100 // (2 * (w + h)) else 0
    if second is not None and framed and gw > 1 and gh > 1:
        iw, ih = w - 4 * gw, h - 4 * gh
        n = int(second[y + 2 * gh:y + 2 * gh + ih, x + 2 * gw:x + 2 * gw + iw].sum())
        if iw * ih // 3 < n:
            framed = 0
    return [int(top), int(left), int(right), int(bottom), framed]


def colours(img, planes, conn):
    structure = np.ones((3, 3), int) if conn else ndimage.generate_binary_structure(2, 1)
    labels, _ = ndimage.label(img, structure=structure)
    t = thin(img)
    recs = []
    for i, sl in enumerate(ndimage.find_objects(labels), start=1):
        own = labels == i
        y0, y1, x0, x1 = sl[0].start, sl[0].stop, sl[1].start, sl[1].stop
        sums, n = [0, 0, 0], 0
        first = None
        for y in range(y1 - 1, y0 - 1, -1):
            r = np.concatenate(([0], own[y].astype(np.int8), [0]))
            d = np.diff(r)
            spans = list(zip(np.flatnonzero(d == 1), np.flatnonzero(d == -1) - 1))
            if first is None:
                first = spans[-1][0]
            for s, e in spans:
                on = np.flatnonzero(t[y, s:e + 1])
                if len(on) == 0:
                    continue
                lo, hi = s + on[0], s + on[-1]
                for k in range(len(planes)):
                    sums[k] += int(planes[k][y, lo:hi + 1].astype(np.int64).sum())
                n += hi - lo + 1
        if n:
            means = [sums[k if len(planes) == 3 else 0] // n for k in range(3)]
        else:
            means = [0, 0, 0]
        recs.append([y1 - 1, int(first), x0 + 32, y0 + 32, x1 - x0, y1 - y0, n] + means)
    return sorted(recs)


def dist(a, b, t):
    d = [int(a[k]) - int(b[k]) for k in range(3)]
    if t == 1:
        return abs(d[0]) + abs(d[1]) + abs(d[2]), 0
    if t == 3:
        return d[1] ** 2 + d[2] ** 2, d[0] ** 2
    m1 = max(20, abs(a[1] - 128), abs(b[1] - 128))
    m2 = max(20, abs(a[2] - 128), abs(b[2] - 128))
    return abs(d[2]) * 25 // m2 + abs(d[1]) * 25 // m1, abs(d[0])


def group(recs, t, a, b):
    clusters = []  # newest first: [sums, means, count, members]
    for i, (m0, m1, m2, n) in enumerate(recs):
        mean = [m0, m1, m2]
        home = None
        for c in clusters:
            dc, dl = dist(mean, c[1], t)
            if dc <= a and dl <= b:
                home = c
                break
        if home:
            home[3].insert(0, i)
            if n > 10:
                home[0] = [home[0][k] + mean[k] for k in range(3)]
                home[2] += 1
                home[1] = [home[0][k] // home[2] for k in range(3)]
        else:
            clusters.insert(0, [mean[:], mean[:], 1, [i]])
    qa, qb = int(a / 4), int(b / 4)
    if len(clusters) > 1:
        i = 0
        while i < len(clusters):
            c = clusters[i]
            mean = c[1][:]
            j = i + 1
            while j < len(clusters):
                o = clusters[j]
                dc, dl = dist(mean, o[1], t)
                if dc <= qa and dl <= qb:
                    c[0] = [c[0][k] + o[0][k] for k in range(3)]
                    c[2] += o[2]
                    c[1] = [c[0][k] // c[2] for k in range(3)]
                    c[3] += o[3]
                    del clusters[j]
                else:
                    j += 1
            i += 1
    out = []
    for c in clusters:
        out += [c[2]] + c[1] + c[0] + [len(c[3])] + c[3]
    return out


def main():
    d = sys.argv[1]
    for line in open(os.path.join(d, "manifest")):
        f = line.split()
        op, name = f[0], f[1]
        path = lambda ext: os.path.join(d, name + ext)  # noqa: E731
        if op == "group":
            recs = np.fromfile(path(".src"), "<i4").reshape(-1, 4).tolist()
            out = group(recs, *(int(v) for v in f[2:5]))
        else:
            w, h = int(f[2]), int(f[3])
            img = np.fromfile(path(".src"), np.uint8).reshape(h, w) != 0
            if op == "orient":
                out = orient(img, int(f[4]))
            elif op == "density":
                x, y, rw, rh, t, s = (int(v) for v in f[4:10])
                second = np.fromfile(path(".second"), np.uint8).reshape(h, w) != 0 if s else None
                out = density(img, second, x, y, rw, rh, t)
            else:
                c, conn = int(f[4]), int(f[5])
                planes = np.fromfile(path(".col"), np.uint8).reshape(c, h, w)
                out = [v for r in colours(img, planes, conn) for v in r]
        np.array(out, "<i4").tofile(path(".exp"))


if __name__ == "__main__":
    main()
