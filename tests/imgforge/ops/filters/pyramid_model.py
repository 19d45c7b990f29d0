#!/usr/bin/env python3
"""NumPy model of pyramid: the tent kernel's two truncating passes, across then down, each
over the taps inside the image divided by the weights of those taps; with a tag map only the
pixels whose tag the map names are filtered.

Usage: pyramid_model.py CASEFILE

Each case gives the image (depth, parts, mask, extra, width, lines) and the arguments (size,
omegatag with "filtered" the tag values it names); "in" holds the scanline-interleaved
lines (extra parts 8 bits), "out" what pyramid must make of them.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def tent_pass(a, half, axis):
    """One truncating pass along axis of an int64 array."""
    a = np.moveaxis(a, axis, -1)
    n = a.shape[-1]
    out = np.zeros_like(a)
    for x in range(n):
        lo, hi = max(0, x - half), min(n - 1, x + half)
        w = np.array([half + 1 - abs(c - x) for c in range(lo, hi + 1)], dtype=np.int64)
        out[..., x] = (a[..., lo:hi + 1] * w).sum(axis=-1) // w.sum()
    return np.moveaxis(out, -1, axis)


def pack(img, depth, parts):
    dt = np.uint8 if depth == 8 else np.dtype("<u2")
    return b"".join(img[y, p].astype(dt if p < parts else np.uint8).tobytes()
                    for y in range(img.shape[0]) for p in range(img.shape[1]))


def model(case, img):
    kw, kh = case.get("size", (3, 3))
    parts = case["parts"]
    out = img.copy()
    for p in range(parts):
        h = tent_pass(img[:, p].astype(np.int64), kw // 2, 1)
        v = tent_pass(h, kh // 2, 0)
        if "filtered" in case:
            tags = img[:, parts + case.get("mask", 0)]
            keep = ~np.isin(tags, case["filtered"])
            v = np.where(keep, img[:, p], v)
        out[:, p] = v
    return out


def make(name, rng, depth=8, parts=1, width=29, lines=19, fill=None, **args):
    c = opcases.Case(name=name, depth=depth, parts=parts, width=width, lines=lines, **args)
    mask, extra = args.get("mask", 0), args.get("extra", 0)
    img = np.concatenate([rng.integers(0, 1 << depth, (lines, parts + mask, width)),
                          rng.integers(0, 3, (lines, extra, width))], axis=1)
    c.data["in"] = pack(img, depth, parts + mask)
    c.data["out"] = pack(model(c.fields, img), depth, parts + mask)
    return c


def cases():
    rng = np.random.default_rng(22105)
    out = [make("default 3 x 3", rng)]
    for w, h in ((5, 5), (7, 3), (3, 9), (9, 9), (15, 15), (13, 5)):
        out.append(make(f"size {w} {h}", rng, size=[w, h], width=37, lines=31))
    out += [
        make("16 bits, 5 x 5", rng, depth=16, size=[5, 5]),
        make("RGB planes", rng, parts=3),
        make("a mask part copied", rng, mask=1),
        # Tag values 1 and 2 are Function.Picture and Function.Text; only Text is filtered.
        # An even width: the engine pads a 16-bit image's 8-bit planes to whole 16-bit words.
        make("16 bits with an 8-bit tag plane", rng, depth=16, parts=2, width=30, extra=1, omegatag="Function.Text",
             filtered=[2]),
        make("an image of one line", rng, lines=1, size=[5, 9]),
        make("an image of two lines under a 9-high kernel", rng, lines=2, size=[3, 9]),
        make("an image as high as the half kernel", rng, lines=4, size=[3, 9]),
        make("an image narrower than the kernel", rng, width=2, lines=9, size=[9, 3]),
        make("one pixel", rng, width=1, lines=1),
    ]
    # Lines that take whole steps of 32 samples across, then a tail and the right edge.
    for s in (3, 5, 7, 9):
        out.append(make(f"a wide line, size {s} {s}", rng, size=[s, s], width=101, lines=12))
    # Images taller than a group of 32 rows, fed whole: widths of whole blocks of 32 columns,
    # one short of a 9-wide tent's first step, and one with a last step over made columns and
    # a cut block; every half width up to 4 under 5, 7 and 9 high.
    for w, h, s in ((64, 75, [9, 9]), (39, 70, [9, 9]), (71, 66, [9, 9]), (71, 40, [3, 5]), (71, 40, [5, 7]),
                    (71, 40, [7, 9]), (33, 35, [9, 5])):
        out.append(make(f"{w} wide and {h} high, size {s[0]} {s[1]}", rng, size=s, width=w, lines=h))
    out.append(make("RGB planes, a mask and 8-bit tags, size 9 9", rng, parts=3, mask=1, extra=1, width=45,
                    lines=37, size=[9, 9], omegatag="Function.Text", filtered=[2]))
    # Lines wide enough for inner blocks made across within the walk down, their edge blocks
    # from copies between zeros: a whole last block, a whole block then a cut one (a width
    # under K past a block), one cut block; an image shorter than the half kernel.
    for w, h, s in ((128, 45, [9, 9]), (98, 40, [9, 9]), (97, 34, [7, 7]), (130, 33, [5, 9]), (100, 36, [3, 5]),
                    (100, 3, [9, 9])):
        out.append(make(f"{w} wide and {h} high, size {s[0]} {s[1]}", rng, size=s, width=w, lines=h))
    out.append(make("RGB planes, a mask and 8-bit tags, 100 wide, size 9 9", rng, parts=3, mask=1, extra=1,
                    width=100, lines=35, size=[9, 9], omegatag="Function.Text", filtered=[2]))
    return out


def main():
    opcases.write(sys.argv[1], cases())


if __name__ == "__main__":
    main()
