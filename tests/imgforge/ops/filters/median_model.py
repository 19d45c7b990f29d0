#!/usr/bin/env python3
"""Model of median, written from the operation's rules one pixel at a time in NumPy, and
checked against SciPy's ndimage.median_filter and OpenCV's medianBlur in the interior of
the 3 x 3 and 5 x 5 boxes before any case is written.

Usage: median_model.py CASEFILE
       median_model.py --judge INCASES OUTCASES

With --judge, each case of INCASES is an 8-bit grey image (width, lines, size k, its
lines in "in"); OUTCASES gets "cv" (cv2.medianBlur at k) and "scipy" (median_filter of a
k x k box) added, for comparing a whole scan's interior with both.

The rules: tap (r, c) of a W x H filter reads row y - H//2 + r (the window's last row when
that lies below it) and column x - W//2 + c; taps whose column lies outside the window
are left out; every tap with r < H//2 is left out while y < H//2, and every tap with
r >= H - H//2 while y >= lines - H//2. The result is the value at position m//2 of the m
taps left in ascending order, the sample itself when none is left. Lines outside the
window and samples outside its columns are copied.

Each case gives the image (depth, parts, mask, extra, width, lines; extra parts are 8-bit)
and the arguments (filter, separations from 1, window); "in" holds the scanline lines,
"out" what median must make of them.
"""
import os
import sys

import cv2
import numpy as np
from scipy import ndimage

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def taps_of(text):
    nums = []
    for w in text.split():
        try:
            nums.append(int(w))
        except ValueError:
            nums.append(0)
    W, H = nums[0], nums[1]
    grid = nums[2:2 + W * H] + [0] * max(0, W * H - len(nums[2:]))
    return W, H, [(k // W, k % W) for k, v in enumerate(grid) if v != 0]


def median_plane(plane, W, H, taps, win):
    lines, width = plane.shape
    x0, y0, x1, y1 = win
    out = plane.copy()
    hh, hw = H // 2, W // 2
    for y in range(y0, y1 + 1):
        rows = []
        for r, c in taps:
            if r < hh and y < hh:
                continue
            if r >= H - hh and y >= lines - hh:
                continue
            rows.append((min(y - hh + r, y1), c - hw))
        for x in range(x0, x1 + 1):
            v = sorted(int(plane[yy, x + dc]) for yy, dc in rows if x0 <= x + dc <= x1)
            if v:
                out[y, x] = v[len(v) // 2]
    return out


def window_of(case, width, lines):
    x, y, w, h = case.get("window", (0, 0, width, lines))
    x0, y0 = max(0, x), max(0, y)
    x1, y1 = min(width, x + w) - 1, min(lines, y + h) - 1
    return x0, y0, x1, y1


def model(case, planes):
    W, H, taps = taps_of(case["filter"])
    parts = case["parts"]
    total = len(planes)
    seps = [s - 1 for s in case["separations"]] if "separations" in case else list(range(parts))
    lines, width = planes[0].shape
    win = window_of(case, width, lines)
    return [median_plane(p, W, H, taps, win) if k in seps else p for k, p in enumerate(planes)] if total else []


def depths_of(case):
    d = case["depth"]
    return [d] * (case["parts"] + case.get("mask", 0)) + [8] * case.get("extra", 0)


def pack(planes, depths):
    lines = planes[0].shape[0]
    out = []
    for y in range(lines):
        for p, d in zip(planes, depths):
            out.append(p[y].astype(np.uint8 if d == 8 else np.dtype("<u2")).tobytes())
    return b"".join(out)


def make(name, rng, filter, depth=8, parts=1, width=41, lines=23, flat=None, **args):
    c = opcases.Case(name=name, filter=filter, depth=depth, parts=parts, width=width, lines=lines, **args)
    depths = depths_of(c.fields)
    if flat is None:
        planes = [rng.integers(0, 1 << d, (lines, width)) for d in depths]
    else:
        planes = [np.full((lines, width), flat) for d in depths]
    c.data["in"] = pack(planes, depths)
    c.data["out"] = pack(model(c.fields, planes), depths)
    return c


def check_against_scipy_and_opencv(rng):
    """The model's interior equals SciPy's and OpenCV's medians of the full boxes."""
    img = rng.integers(0, 256, (37, 53)).astype(np.uint8)
    for k in (3, 5):
        W, H, taps = taps_of(f"{k} {k} " + " ".join(["1"] * (k * k)))
        ours = median_plane(img, W, H, taps, (0, 0, 52, 36))
        h = k // 2
        inner = (slice(h, -h), slice(h, -h))
        sp = ndimage.median_filter(img, size=k, mode="nearest")
        cv = cv2.medianBlur(img, k)
        if not (np.array_equal(ours[inner], sp[inner]) and np.array_equal(ours[inner], cv[inner])):
            raise SystemExit(f"the model's {k} x {k} interior differs from SciPy or OpenCV")
    # The cross against SciPy's footprint.
    W, H, taps = taps_of("3 3 0 1 0 1 1 1 0 1 0")
    ours = median_plane(img, W, H, taps, (0, 0, 52, 36))
    sp = ndimage.median_filter(img, footprint=np.array([[0, 1, 0], [1, 1, 1], [0, 1, 0]]), mode="nearest")
    if not np.array_equal(ours[1:-1, 1:-1], sp[1:-1, 1:-1]):
        raise SystemExit("the model's cross differs from SciPy")


def box(k):
    return f"{k} {k} " + " ".join(["1"] * (k * k))


def cases():
    rng = np.random.default_rng(22106)
    check_against_scipy_and_opencv(rng)
    out = [
        make("3 x 3 box", rng, box(3)),
        make("5 x 5 box", rng, box(5), width=67, lines=29),
        make("7 x 7 box", rng, box(7), width=70, lines=19),
        make("3 x 3 box, 16 bits", rng, box(3), depth=16),
        make("5 x 5 box, 16 bits", rng, box(5), depth=16, width=50),
        make("the cross", rng, "3 3 0 1 0 1 1 1 0 1 0", width=45),
        make("the 2 x 2 form", rng, "2 2 1 1 1 1", width=47, lines=13),
        make("the 2 x 2 form, 16 bits", rng, "2 2 1 1 1 1", depth=16, width=40, lines=9),
        make("4 x 4 box: even counts take the upper middle", rng, box(4), width=44, lines=17),
        make("an odd shape of 7 taps", rng, "5 3 1 0 0 1 1 0 1 1 0 0 1 0 0 0 1", width=49),
        make("a row of 9", rng, "9 1 1 1 1 1 1 1 1 1 1", width=60, lines=5),
        make("a column of 5", rng, "1 5 1 1 1 1 1", width=35, lines=15),
        make("11 x 11 box: past the largest network", rng, box(11), width=40, lines=25),
        make("missing numbers read as 0", rng, "3 3 1 1 1 1", width=38),
        make("words read as 0", rng, "3 3 1 x 1 0 1 0 1 y 1", width=38),
        make("numbers parted by carriage returns and tabs", rng, "3\r3\t1 1 1\r\n1 1 1\r1 1 1", width=38),
        make("a filter of zeros keeps the input", rng, "3 3 0 0 0 0 0 0 0 0 0", width=30, lines=6),
        make("a window", rng, box(3), width=41, lines=25, window=[5, 4, 20, 15]),
        make("a window, 5 x 5", rng, box(5), width=50, lines=30, window=[7, 3, 36, 20]),
        make("a window past the edge", rng, box(3), window=[30, 15, 30, 30]),
        make("a window one column wide", rng, box(3), width=20, lines=9, window=[6, 0, 1, 9]),
        make("separations 2 of RGB", rng, box(3), parts=3, separations=[2]),
        make("RGB, every part", rng, box(3), parts=3, width=38),
        make("16-bit RGB, separations 1 and 3", rng, box(3), depth=16, parts=3, separations=[1, 3], width=36),
        make("a mask is untouched", rng, box(3), parts=1, mask=1, width=40),
        make("16 bits with an 8-bit extra part, both filtered", rng, box(3), depth=16, parts=3, extra=1,
             separations=[2, 4], width=44),
        make("a named mask of 16 bits", rng, box(3), depth=16, parts=1, mask=1, separations=[2], width=37),
        make("one line", rng, box(3), width=40, lines=1),
        make("two lines, 5 x 5", rng, box(5), width=40, lines=2),
        make("one column", rng, box(3), width=1, lines=12),
        make("narrower than a vector", rng, box(3), width=9, lines=8),
        make("a flat image stays flat", rng, box(5), width=41, lines=11, flat=200),
    ]
    return out


def judge(src, dst):
    cases = opcases.read(src)
    for c in cases:
        k = c.number("size")
        img = np.frombuffer(c.data["in"], np.uint8).reshape(c.number("lines"), c.number("width"))
        c.data["cv"] = cv2.medianBlur(img, k).tobytes()
        c.data["scipy"] = ndimage.median_filter(img, size=k, mode="nearest").tobytes()
    opcases.write(dst, cases)


def main():
    if sys.argv[1] == "--judge":
        judge(sys.argv[2], sys.argv[3])
        return
    opcases.write(sys.argv[1], cases())


if __name__ == "__main__":
    main()
