#!/usr/bin/env python3
"""Model of despeckle: the image goes in blocks of 8 rows, block b holding rows 7b .. 7b + 7;
a block whose first row lies strictly inside the window's rows (after its top, before its
last) is cleaned: for k = 1 .. min(size, 6), every square of side k + 2 in the block, by top
row then left column, whose frame is within 10% of its truncated mean in every part has
the pixels of its inner rows that stray more than 2% in any part set to that mean. Each
block's first 7 rows are output; the rows after the last whole block pass as they are.

Usage: despeckle_model.py CASEFILE [CORPUSDIR]

Each case gives width, lines, masks (8-bit mask parts after the three image parts), size
and window when given; "in" holds the lines (one 8-bit plane of width bytes a part), "out"
what despeckle must make of them.
"""
import os
import sys

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view as windows

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def square(b, k, r, c):
    """The exact visit of one square over planes b (3, 8, w): True when it changed pixels."""
    s = k + 2
    frame = np.concatenate([b[:, r, c:c + s], b[:, r + k + 1, c:c + s], b[:, r + 1:r + k + 1, c],
                            b[:, r + 1:r + k + 1, c + k + 1]], axis=1).astype(np.int64)
    ref = frame.sum(1) // (4 * (k + 1))
    lo, hi = 0.9 * ref, 1.1 * ref
    if not ((frame >= lo[:, None]) & (frame <= hi[:, None])).all():
        return False
    inner = b[:, r + 1:r + k + 1, c:c + s].astype(np.float64)
    off = ((inner > 1.02 * ref[:, None, None]) | (inner < 0.98 * ref[:, None, None])).any(0)
    if not off.any():
        return False
    for p in range(3):
        b[p, r + 1:r + k + 1, c:c + s][off] = ref[p]
    return True


def candidates(b, k, r):
    """Columns whose square would change the block as it stands (vectorised)."""
    s = k + 2
    top, bottom = b[:, r].astype(np.int64), b[:, r + k + 1].astype(np.int64)
    sides = b[:, r + 1:r + k + 1].astype(np.int64)
    tw, bw = windows(top, s, axis=1), windows(bottom, s, axis=1)
    n = tw.shape[1]
    left, right = sides[:, :, :n], sides[:, :, k + 1:k + 1 + n]
    ref = (tw.sum(2) + bw.sum(2) + left.sum(1) + right.sum(1)) // (4 * (k + 1))
    fmin = np.minimum.reduce([tw.min(2), bw.min(2), left.min(1), right.min(1)])
    fmax = np.maximum.reduce([tw.max(2), bw.max(2), left.max(1), right.max(1)])
    uniform = ((fmin >= 0.9 * ref) & (fmax <= 1.1 * ref)).all(0)
    inner = windows(sides, s, axis=2)  # (3, k, n, s)
    imin, imax = inner.min(axis=(1, 3)), inner.max(axis=(1, 3))
    strays = ((imax > 1.02 * ref) | (imin < 0.98 * ref)).any(0)
    return np.nonzero(uniform & strays)[0]


def clean(b, size):
    w = b.shape[2]
    for k in range(1, min(size, 6) + 1):
        s = k + 2
        for r in range(0, 8 - s + 1):
            if w < s:
                continue
            cand = candidates(b, k, r)
            last, c = -(10 ** 9), -1
            while True:
                c += 1
                if c - last > s:  # out of reach of the last change: the next candidate
                    j = np.searchsorted(cand, c)
                    if j == len(cand):
                        break
                    c = int(cand[j])
                if c + s > w:
                    break
                if square(b, k, r, c):
                    last = c


def despeckle(c, rows):
    W, H = c.number("width"), c.number("lines")
    size = c.number("size") if "size" in c else 0
    wx, wy, ww, wh = c.numbers("window") if "window" in c else (0, 0, W, H)
    y0, y1 = max(wy, 0), min(wy + wh, H)
    wy, wh = y0, max(y1 - y0, 0)
    out = rows.copy()
    first = 0
    while first + 8 <= H:
        block = out[first:first + 8].copy()
        if wy < first < wy + wh - 1:
            b = np.stack([block[:, p * W:(p + 1) * W] for p in range(3)])
            clean(b, size)
            for p in range(3):
                block[:, p * W:(p + 1) * W] = b[p]
        out[first:first + 7] = block[:7]
        first += 7
    return out


def finish(c, planes):
    c["masks"] = len(planes) - 3
    rows = np.concatenate(planes, axis=1).astype(np.uint8)
    c.data["in"] = rows.tobytes()
    c.data["out"] = despeckle(c, rows).tobytes()
    return c


def speckled(rng, lines, width, base, rate, spread=0.04):
    """Smooth colour with small dark and light specks of 1 to 4 pixels."""
    yy, xx = np.mgrid[0:lines, 0:width]
    planes = [np.clip(base[p] + 20 * np.sin(xx / 17.0 + p) + 15 * np.cos(yy / 11.0), 1, 255) for p in range(3)]
    planes = [p * (1 + rng.uniform(-spread, spread, p.shape)) for p in planes]
    for _ in range(int(rate * lines * width)):
        y, x, s = rng.integers(0, lines), rng.integers(0, width), rng.integers(1, 5)
        v = rng.integers(0, 256, 3)
        for p in range(3):
            planes[p][y:y + s, x:x + s] = v[p]
    return [np.clip(p, 0, 255).astype(np.uint8) for p in planes]


def corpus_cases(corpus):
    from PIL import Image
    out = []
    page = os.path.join(corpus, "1555.007.jpg")
    if os.path.exists(page):
        # A band of the page: every smooth stretch is a change, which the model visits one
        # by one.
        rgb = np.array(Image.open(page).convert("RGB"))[600:692]
        out.append(finish(opcases.Case(name="1555.007 rows 600 to 691, size 3", width=rgb.shape[1], lines=rgb.shape[0], size=3,
                                       corpus=1), [rgb[:, :, k] for k in range(3)]))
    for name, size in (("lucasta.047.jpg", 6), ("w91frag.jpg", 2)):
        page = os.path.join(corpus, name)
        if os.path.exists(page):
            g = np.array(Image.open(page).convert("L"))[300:392]
            out.append(finish(opcases.Case(name=f"{name} rows 300 to 391 as three parts, size {size}", width=g.shape[1],
                                           lines=g.shape[0], size=size, corpus=1), [g, g, g]))
    return out


def cases(corpus):
    rng = np.random.default_rng(22112)

    def g(name, planes, **a):
        return finish(opcases.Case(name=name, width=planes[0].shape[1], lines=planes[0].shape[0], **a), planes)

    out = [
        g("no size: unchanged", speckled(rng, 30, 25, (200, 150, 100), 0.02), ),
        g("size 1", speckled(rng, 30, 33, (200, 150, 100), 0.03), size=1),
        g("size 3", speckled(rng, 43, 37, (180, 190, 120), 0.02), size=3),
        g("size 9 acts as 6", speckled(rng, 36, 29, (220, 210, 200), 0.02, 0.01), size=9),
        g("width not a multiple of 4", speckled(rng, 22, 31, (90, 160, 230), 0.04, 0.01), size=2),
        g("window rows 10 to 29", speckled(rng, 40, 20, (200, 200, 200), 0.04, 0.01), size=2,
          window=[13, 10, 2, 20]),
        g("a mask travels", speckled(rng, 23, 19, (120, 130, 140), 0.04, 0.01)
          + [rng.integers(0, 256, (23, 19)).astype(np.uint8)], size=2),
        g("two blocks and one row", speckled(rng, 16, 12, (200, 200, 200), 0.1, 0.01), size=2),
    ]
    return out + (corpus_cases(corpus) if corpus else [])


def main():
    opcases.write(sys.argv[1], cases(sys.argv[2] if len(sys.argv) > 2 else ""))


if __name__ == "__main__":
    main()
