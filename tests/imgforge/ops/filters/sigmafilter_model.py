#!/usr/bin/env python3
"""Model of sigmafilter, written from the operation's rules in NumPy; its plain 3 x 3 mean
(sigma 256, weight 1) is checked against SciPy's ndimage.correlate with a box of ones
before any case is written.

Usage: sigmafilter_model.py CASEFILE

The rules: rows 0, 1 and the last row, and the first and last sample of every row, are
copied. Every other sample c of an image part becomes S / N (truncated toward zero,
clamped to 0..255) with S = weight x c + the neighbours v of its 3 x 3 box with |v - c| <
sigma, and N = weight + their count, when N > 0; otherwise c stays. Mask and extra parts
are copied.

Each case gives the image (parts, mask, extra, width, lines, interleave 1 for pixel) and
sigma and weight; "in" holds the lines as the engine lays them out (8 bits, no padding),
"out" what sigmafilter must make of them.
"""
import os
import sys

import numpy as np
from scipy import ndimage

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def sigma_plane(plane, sigma, weight):
    h, w = plane.shape
    out = plane.copy()
    if h < 4 or w < 3:
        return out
    p = plane.astype(np.int64)
    c = p[2:h - 1, 1:w - 1]
    s = weight * c
    n = np.full(c.shape, weight, dtype=np.int64)
    for dy in (-1, 0, 1):
        for dx in (-1, 0, 1):
            if dy == 0 and dx == 0:
                continue
            v = p[2 + dy:h - 1 + dy, 1 + dx:w - 1 + dx]
            hit = np.abs(v - c) < sigma
            s = s + np.where(hit, v, 0)
            n = n + hit
    safe = np.where(n > 0, n, 1)
    q = np.sign(s) * (np.abs(s) // safe)
    out[2:h - 1, 1:w - 1] = np.where(n > 0, np.clip(q, 0, 255), c).astype(np.uint8)
    return out


def planes_of(rows, c):
    """The parts of a case's lines as (lines, width) planes, and how to put them back."""
    parts = c.number("parts") + c.get("mask", 0) + c.get("extra", 0)
    h, w = c.number("lines"), c.number("width")
    a = np.frombuffer(rows, np.uint8)
    if c.get("interleave", 0) == 1:
        pix = a.reshape(h, w, parts)
        return [pix[:, :, k] for k in range(parts)], lambda ps: np.stack(ps, axis=2).tobytes()
    lines = a.reshape(h, parts, w)
    return [lines[:, k, :] for k in range(parts)], lambda ps: np.stack(ps, axis=1).tobytes()


def model(c):
    planes, join = planes_of(c.data["in"], c)
    images = c.number("parts")
    out = [sigma_plane(pl, c.number("sigma"), c.number("weight")) if k < images else pl.copy()
           for k, pl in enumerate(planes)]
    return join(out)


def judge_mean(rng):
    img = rng.integers(0, 256, size=(17, 23)).astype(np.uint8)
    ours = sigma_plane(img, 256, 1).astype(np.int64)
    box = ndimage.correlate(img.astype(np.int64), np.ones((3, 3), dtype=np.int64), mode="constant") // 9
    if not np.array_equal(ours[2:-1, 1:-1], box[2:-1, 1:-1]):
        raise SystemExit("the model's sigma 256 mean differs from ndimage.correlate")


def make(name, rng, sigma, weight, parts=1, mask=0, extra=0, width=23, lines=11, interleave=0, levels=256, base=0):
    total = parts + mask + extra
    rows = (base + rng.integers(0, levels, size=lines * width * total)).clip(0, 255).astype(np.uint8).tobytes()
    c = opcases.Case(name=name, depth=8, parts=parts, mask=mask, extra=extra, width=width, lines=lines, interleave=interleave,
                     sigma=sigma, weight=weight, data={"in": rows})
    c.data["out"] = model(c)
    return c


def cases():
    rng = np.random.default_rng(113)
    judge_mean(rng)
    return [
        make("sigma 256, weight 1: the plain 3 x 3 mean", rng, 256, 1),
        make("sigma 1: only equal neighbours count", rng, 1, 3, levels=3, base=100),
        make("sigma 20, weight 2, grey", rng, 20, 2, width=37, lines=13),
        make("sigma 10, weight 2, grey", rng, 10, 2, width=31, lines=9, levels=40, base=90),
        make("a negative weight: counts of 0 and below keep the sample", rng, 12, -3, levels=30, base=100),
        make("a large weight keeps every sample", rng, 256, 2000000000),
        make("weight 32759, the largest of 32-bit sums", rng, 256, 32759, levels=2, base=0),
        make("weight 32760, the smallest of 64-bit sums", rng, 256, 32760, levels=2, base=0),
        make("weight -32759", rng, 256, -32759, levels=256),
        make("RGB, scanline", rng, 32, 1, parts=3, width=29, lines=10),
        make("RGB with a mask, scanline", rng, 40, 2, parts=3, mask=1, width=21, lines=9),
        make("RGB, pixel interleave", rng, 32, 1, parts=3, width=29, lines=10, interleave=1),
        make("RGB and an extra part, pixel interleave", rng, 25, 3, parts=3, extra=1, width=19, lines=12,
             interleave=1),
        make("negative weight, pixel interleave", rng, 12, -3, parts=3, width=17, lines=8, interleave=1, levels=30,
             base=100),
        make("three lines: only row 2 could change, and it is the last", rng, 256, 1, lines=3),
        make("four lines", rng, 256, 1, lines=4, width=5),
        make("two columns", rng, 256, 1, width=2, lines=9),
        make("weight 120, the largest of 16-bit sums", rng, 256, 120),
        make("weight 121", rng, 256, 121),
        make("weight -120, pixel interleave", rng, 256, -120, parts=3, interleave=1),
        # Rows of several 32-sample steps and a tail.
        make("wide, sigma 1", rng, 1, 3, width=75, lines=5, levels=3, base=100),
        make("wide, a negative weight", rng, 12, -3, width=80, lines=5, levels=30, base=100),
        make("wide, weight -1: with fewer than two similar neighbours a sample stays", rng, 5, -1, width=72, lines=5,
             levels=40, base=100),
        make("wide, weight 120, many samples at 0 and 255", rng, 200, 120, width=70, lines=5, levels=380, base=-60),
        make("wide, sigma 255 and weight -120 at 0 and 255, pixel interleave", rng, 255, -120, parts=3, width=30,
             lines=5, interleave=1, levels=456, base=-100),
    ]


def main():
    opcases.write(sys.argv[1], cases())


if __name__ == "__main__":
    main()
