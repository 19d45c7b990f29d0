#!/usr/bin/env python3
"""Model of blur: OpenCV's box filter (normalize=False, BORDER_REPLICATE, its anchor at the
centre, so an even box covers x - w/2 .. x + w/2 - 1) floor-divided by the box's area, in a
window, on the chosen image parts; other parts and samples stay.

Usage: blur_model.py CASEFILE

Each case gives the image (depth, parts, mask, width, lines, bottomup) and the arguments
(size, ssize, xsize, ysize, separations from 1, window), each may be absent; "in" holds the
scanline-interleaved lines, "out" what blur must make of them.
"""
import os
import sys

import cv2
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def box_sizes(case):
    x = y = 5
    if "size" in case:
        x, y = case["size"]
    if "ssize" in case:
        x = case["ssize"]
    if "xsize" in case:
        x = case["xsize"]
    if "ysize" in case:
        y = case["ysize"]
    if "ssize" in case and "ysize" not in case:
        y = x
    return x, y


def pack(img, depth):
    dt = np.uint8 if depth == 8 else np.dtype("<u2")
    return b"".join(img[y, p].astype(dt).tobytes() for y in range(img.shape[0]) for p in range(img.shape[1]))


def model(case, img):
    xs, ys = box_sizes(case)
    parts = case["parts"]
    lines, width = img.shape[0], img.shape[2]
    x, y, w, h = case.get("window", (0, 0, width, lines))
    x0, y0 = max(0, x), max(0, y)
    x1, y1 = min(width, x + w), min(lines, y + h)
    if case.get("bottomup"):
        n = y1 - y0
        y0 = lines - n - y0
        y1 = y0 + n
    seps = [s - 1 for s in case["separations"]] if "separations" in case else list(range(parts))
    out = img.copy()
    for p in seps:
        if p >= parts:
            continue
        sums = cv2.boxFilter(img[:, p].astype(np.float64), cv2.CV_64F, (xs, ys), normalize=False,
                             borderType=cv2.BORDER_REPLICATE)
        mean = (np.rint(sums).astype(np.int64)) // (xs * ys)
        out[y0:y1, p, x0:x1] = mean[y0:y1, x0:x1]
    return out


def make(name, rng, depth=8, parts=1, width=41, lines=23, **args):
    c = opcases.Case(name=name, depth=depth, parts=parts, width=width, lines=lines, **args)
    total = parts + args.get("mask", 0)
    img = rng.integers(0, 1 << depth, (lines, total, width))
    c.data["in"] = pack(img, depth)
    c.data["out"] = pack(model(c.fields, img), depth)
    return c


def cases():
    rng = np.random.default_rng(22104)
    out = [make("default 5 x 5", rng)]
    for s in (1, 2, 3, 4, 7, 8, 15, 16, 31):
        out.append(make(f"ssize {s}", rng, ssize=s, width=47, lines=37))
    for x in (3, 4, 5, 6):
        out.append(make(f"even and odd widths: size {x} 3", rng, size=[x, 3]))
    out += [
        make("ssize 3 then ysize 7", rng, ssize=3, ysize=7),
        make("size 2 6, then xsize 9", rng, size=[2, 6], xsize=9),
        make("xsize 31, ysize 1", rng, xsize=31, ysize=1),
        make("separation 1 of three", rng, parts=3, separations=[1]),
        make("separations 2 and 3 of three, 16 bits", rng, depth=16, parts=3, separations=[2, 3]),
        make("a mask part is copied", rng, parts=1, mask=1, ssize=3),
        make("a window", rng, width=37, lines=29, window=[5, 4, 20, 15], ssize=7),
        make("a window past the edge", rng, window=[30, 15, 30, 30]),
        make("a bottom-up window", rng, width=31, lines=21, window=[2, 3, 12, 6], bottomup=1),
        make("16 bits", rng, depth=16, ssize=9),
        make("16 bits, sums past 31 bits", rng, depth=16, width=61, lines=45, size=[41, 40]),
        make("16 bits, a box of one", rng, depth=16, size=[1, 1]),
        make("an image shorter than the box", rng, width=30, lines=2, ysize=7, xsize=3),
        make("an image of one line", rng, width=30, lines=1, ssize=5),
        make("an image narrower than the box", rng, width=3, lines=12, xsize=9),
        make("a box larger than the image both ways", rng, width=6, lines=4, size=[31, 31]),
        # Boxes 11 and more wide on 8 bits: the running sums along the line, in whole steps
        # of 16 columns and a tail, from a window's first column, on a line shorter than a step.
        make("a wide box in a window, separations 2 and 3 of three", rng, parts=3, width=77, lines=30,
             window=[9, 4, 50, 20], size=[13, 9], separations=[2, 3]),
        make("a wide box over a mask part", rng, mask=1, width=70, lines=12, xsize=21, ysize=3),
        make("a wide box on a line shorter than a step", rng, width=12, lines=9, size=[15, 5]),
    ]
    return out


def main():
    opcases.write(sys.argv[1], cases())


if __name__ == "__main__":
    main()
