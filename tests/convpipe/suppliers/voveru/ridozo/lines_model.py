#!/usr/bin/python3
"""Models of line removal and the picture-free mask, typed from their definitions.

Usage: lines_model.py DIR
DIR/manifest holds lines; NAME.src holds W x H bytes (non-zero = set), row by row; each
line writes NAME.exp as W' x H' bytes of 0 and 1.
  "long NAME W H DPI"   the page without its long lines: S the page rank-reduced by 2 with
      threshold 2 above 100 dpi (else the page); per direction the page rid of its blobs
      (opened by a 10 x 1 then 1 x 5 bar for vertical lines, 1 x 10 then 5 x 1 for
      horizontal), AND-combined by groups of 4 along the lines, opened by a 15-long bar and
      OR-combined by groups of 4 across; both maps ORed, enlarged 8 times (4 at 100 dpi and
      below), dilated by 3 x 3 and cleared from the page.
  "size NAME W H A B C D"  the page without the lines A to B long and C to D thick: on the
      page OR-reduced by 2, candidates of runs (thickness across, length along, gaps of
      min(D', 19) closed), grown by 3 x 3 and ANDed with it; the 8-connected components at
      least C' by C' with width or height in [A', B'] (primes: (v + 1) // 2); the strokes
      next to them (each grown from the start of its top row by at most three passes of a
      down and an up sweep over its rows' runs) closed by a D' bar each way are kept out of the removal; the keep map
      enlarged twice is ANDed into the page (an odd last column or row keeps the page).
  "mask NAME W H XDPI YDPI"  the picture-free mask (W' x H' at the first map's scale, or
      nothing when there is none: the .exp file is then empty).
Pixels outside the image are clear for every operation.
"""
import os
import sys

import numpy as np
from scipy import ndimage


def el(w, h, cx=None, cy=None):
    return w, h, (w - 1) // 2 if cx is None else cx, (h - 1) // 2 if cy is None else cy


def dilate(img, e):
    w, h, cx, cy = e
    return ndimage.maximum_filter(img.astype(np.uint8), size=(h, w), mode="constant", cval=0,
                                  origin=(h - 1 - cy - h // 2, w - 1 - cx - w // 2)) != 0


def erode(img, e):
    w, h, cx, cy = e
    return ndimage.minimum_filter(img.astype(np.uint8), size=(h, w), mode="constant", cval=0,
                                  origin=(cy - h // 2, cx - w // 2)) != 0


def opening(img, e):
    return dilate(erode(img, e), e)


def closing(img, e):
    return erode(dilate(img, e), e)


def rank(img, t):
    h, w = img.shape[0] // 2 * 2, img.shape[1] // 2 * 2
    a = img[:h, :w].astype(np.int32)
    return (a[0::2, 0::2] + a[1::2, 0::2] + a[0::2, 1::2] + a[1::2, 1::2]) >= t


def combine(a, n, rule, rows):
    if rows:
        g = a[: a.shape[0] // n * n].reshape(a.shape[0] // n, n, a.shape[1])
        return g.all(axis=1) if rule == "and" else g.any(axis=1)
    g = a[:, : a.shape[1] // n * n].reshape(a.shape[0], a.shape[1] // n, n)
    return g.all(axis=2) if rule == "and" else g.any(axis=2)


def enlarge(img, f, shape):
    full = np.zeros(shape, bool)
    big = np.kron(img, np.ones((f, f), bool))[: shape[0], : shape[1]]
    full[: big.shape[0], : big.shape[1]] = big
    return full, big.shape


def long_lines(img, dpi):
    s = rank(img, 2) if dpi > 100 else img
    rest = s & ~opening(opening(s, el(10, 1)), el(1, 5))
    down = combine(opening(combine(rest, 4, "and", True), el(1, 15)), 4, "or", False)
    rest = s & ~opening(opening(s, el(1, 10)), el(5, 1))
    across = combine(opening(combine(rest, 4, "and", False), el(15, 1)), 4, "or", True)
    h = np.zeros_like(down)
    h[: across.shape[0], : across.shape[1]] = across
    h |= down
    f = 8 if dpi > 100 else 4
    cells = dilate(np.kron(h, np.ones((f, f), bool)), el(3, 3))
    out = img.copy()
    out[: cells.shape[0], : cells.shape[1]] &= ~cells
    return out


def runs(img, lo, hi, rows):
    """Keeps the runs of set pixels along rows (or columns) of length lo to hi."""
    a = img if rows else img.T
    out = np.zeros_like(a)
    for y in range(a.shape[0]):
        r = np.concatenate(([0], a[y].astype(np.int8), [0]))
        d = np.diff(r)
        for s, e in zip(np.flatnonzero(d == 1), np.flatnonzero(d == -1)):
            if lo <= e - s <= hi:
                out[y, s:e] = True
    return out if rows else out.T


def sweep_row(row_out, mask_row, prev):
    """One row of a sweep: the row's mask runs that hold a set pixel or touch prev."""
    near = prev.copy()
    near[1:] |= prev[:-1]
    near[:-1] |= prev[1:]
    hit = row_out | (near & mask_row)
    labels, _ = ndimage.label(mask_row)
    return np.isin(labels, np.unique(labels[hit & mask_row])) & (labels > 0)


def fill3(seed, mask):
    """The reconstruction by at most three passes of a down and an up sweep (8-connected)."""
    out = seed & mask
    for _ in range(3):
        before = out.copy()
        for order in (range(out.shape[0]), range(out.shape[0] - 1, -1, -1)):
            prev = np.zeros(out.shape[1], bool)
            for y in order:
                out[y] = sweep_row(out[y], mask[y], prev)
                prev = out[y]
        if (out == before).all():
            break
    return out


def by_size(img, a, b, c, d):
    r = rank(img, 1)
    a, b, c, d = (a + 1) // 2, (b + 1) // 2, (c + 1) // 2, (d + 1) // 2
    g = min(d, 19)
    x = runs(r, c, d, False) & runs(r, a // 2, b, True)
    x = closing(x, el(g, 1, g // 2, 0))
    y = runs(r, a // 2, b, False) & runs(r, c, d, True)
    y = closing(y, el(1, g, 0, g // 2))
    k = el(3, 3)
    lines = r & dilate(x | y, k)
    labels, _ = ndimage.label(lines, structure=np.ones((3, 3), int))
    q = np.zeros_like(r)
    for i, sl in enumerate(ndimage.find_objects(labels), start=1):
        h, w = sl[0].stop - sl[0].start, sl[1].stop - sl[1].start
        if w >= c and h >= c and (a <= w <= b or a <= h <= b):
            own = labels[sl] == i
            top = np.flatnonzero(own[0])[0]
            seed = np.zeros_like(own)
            seed[0, top] = True
            q[sl] |= fill3(seed, own)
    z = q ^ (r & dilate(q, k))
    z = closing(z, el(d, 1, d // 2, 0))
    z = closing(z, el(1, d, 0, d // 2))
    keep = ~(q & ~z)
    full, shape = enlarge(keep, 2, img.shape)
    out = img.copy()
    out[: shape[0], : shape[1]] &= full[: shape[0], : shape[1]]
    return out


def picture_map(img, xdpi, ydpi, solid):
    rule = "and" if solid else "or"
    if ydpi > xdpi + 10 or xdpi > ydpi + 10:
        rows = ydpi > xdpi + 10
        m = combine(img, 2, rule, rows)
        return rank(m, 2 if solid else 1) if (ydpi if rows else xdpi) >= 300 else m
    if xdpi >= 300:
        return rank(rank(img, 4), 2) if solid else rank(rank(img, 1), 1)
    return rank(img, 3 if solid else 1)


def mask(img, xdpi, ydpi):
    s = picture_map(img, xdpi, ydpi, False)
    s = opening(opening(closing(closing(s, el(5, 1)), el(1, 2)), el(1, 19)), el(5, 1))
    if not s.any():
        return None
    p = picture_map(img, xdpi, ydpi, True)
    pad = np.pad(p, 1).astype(np.int32)
    n = sum(pad[1 + dy: pad.shape[0] - 1 + dy, 1 + dx: pad.shape[1] - 1 + dx]
            for dy in (-1, 0, 1) for dx in (-1, 0, 1) if dy or dx)
    p = p & ~(p & (n == 0))
    s = s & ~p
    return None if not s.any() else ~s


def main():
    d = sys.argv[1]
    for line in open(os.path.join(d, "manifest")):
        f = line.split()
        op, name, w, h, args = f[0], f[1], int(f[2]), int(f[3]), [int(v) for v in f[4:]]
        img = np.fromfile(os.path.join(d, name + ".src"), dtype=np.uint8).reshape(h, w) != 0
        if op == "long":
            out = long_lines(img, *args)
        elif op == "size":
            out = by_size(img, *args)
        else:
            out = mask(img, *args)
        path = os.path.join(d, name + ".exp")
        if out is None:
            open(path, "wb").close()
        else:
            out.astype(np.uint8).tofile(path)


if __name__ == "__main__":
    main()
