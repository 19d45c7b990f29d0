#!/usr/bin/env python3
"""NumPy model of xyzzy: exact colours replaced by their pairs.

Usage: xyzzy_model.py CASEFILE

Each case gives the part counts ("parts": image, mask, extra), the depth of every part
("depths", 8 or 16), the width and lines, the mode ("image", "mask" or "omega"), the flat
input and output value lists as "incolor:#i" and "outcolor:#i" take them, and optionally
"window" (x, y, width, height). "in" holds the planar lines as the engine lays them (16-bit
samples little-endian), "out" what xyzzy must make of them: in image mode the first input
colour equal in every image part gives the pixel its pair (one output colour serves all);
in mask and omega mode each sample of those parts is replaced by itself.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def lay_out(planes, depths):
    rows = []
    for r in range(planes[0].shape[0]):
        for p, d in zip(planes, depths):
            rows.append(p[r].astype("<u2" if d == 16 else np.uint8).tobytes())
    return b"".join(rows)


def model(c, planes):
    image, mask, extra = c["parts"]
    width, lines = c["width"], c["lines"]
    x, y, w, h = c.get("window", [0, 0, width, lines])
    x0, y0, x1, y1 = max(x, 0), max(y, 0), min(x + w, width), min(y + h, lines)
    out = [p.copy() for p in planes]
    if x1 <= x0 or y1 <= y0:
        return out
    cut = lambda v, p: v & ((1 << c["depths"][p]) - 1)  # noqa: E731
    mode = c["mode"]
    if mode == "image":
        f = image
        ins = [c["incolor"][k:k + f] for k in range(0, len(c["incolor"]), f)]
        outs = [c["outcolor"][k:k + f] for k in range(0, len(c["outcolor"]), f)]
        for yy in range(y0, y1):
            for xx in range(x0, x1):
                for k, colour in enumerate(ins):
                    if all(planes[p][yy, xx] == cut(colour[p], p) for p in range(image)):
                        put = outs[0 if len(outs) == 1 else k]
                        for p in range(image):
                            out[p][yy, xx] = cut(put[p], p)
                        break
        return out
    first, count = (image, mask) if mode == "mask" else (image + mask, extra)
    for p in range(first, first + count):
        for yy in range(y0, y1):
            for xx in range(x0, x1):
                for k, v in enumerate(c["incolor"]):
                    if planes[p][yy, xx] == cut(v, p):
                        put = c["outcolor"][0 if len(c["outcolor"]) == 1 else k]
                        out[p][yy, xx] = cut(put, p)
                        break
    return out


def main():
    rng = np.random.default_rng(116)
    cases = []

    def add(name, parts, depth, width, lines, mode, incolor, outcolor, palette, **args):
        n = sum(parts)
        depths = [depth] * n if isinstance(depth, int) else depth
        c = opcases.Case(name=name, parts=list(parts), depths=depths, width=width, lines=lines, mode=mode,
                         incolor=incolor, outcolor=outcolor, **args)
        # Pixels drawn from a small palette, so that colours match often.
        pick = rng.integers(0, len(palette), size=(lines, width))
        planes = []
        for p in range(n):
            column = np.array([colour[p % len(colour)] for colour in palette])
            planes.append(column[pick])
        c.data["in"] = lay_out(planes, depths)
        c.data["out"] = lay_out(model(c, planes), depths)
        cases.append(c)

    grey = [(127, 127, 127), (0, 0, 0), (127, 127, 126), (255, 255, 255), (127, 0, 127)]
    add("mid-grey of a wedge to black", (3, 0, 0), 8, 37, 9, "image", [127, 127, 127], [0, 0, 0], grey)
    add("two pairs", (3, 0, 0), 8, 37, 9, "image", [127, 127, 127, 255, 255, 255], [1, 2, 3, 4, 5, 6], grey)
    add("two inputs, one output", (3, 0, 0), 8, 37, 9, "image", [127, 127, 127, 0, 0, 0], [9, 9, 9], grey)
    add("first match wins, output not matched again", (3, 0, 0), 8, 21, 6, "image",
        [127, 127, 127, 0, 0, 0], [0, 0, 0, 50, 50, 50], grey)
    add("four pairs in a window", (3, 0, 0), 8, 41, 11, "image",
        [127, 127, 127, 0, 0, 0, 127, 127, 126, 255, 255, 255], [1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4], grey,
        window=[5, 2, 30, 7])
    add("four pairs on wide lines, a window past 256 pixels", (3, 0, 0), 8, 700, 3, "image",
        [127, 127, 127, 0, 0, 0, 127, 127, 126, 255, 255, 255], [1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4], grey,
        window=[3, 0, 601, 3])
    add("one pair on lines of 512", (3, 0, 0), 8, 512, 2, "image", [127, 127, 127], [7, 8, 9], grey)
    add("values cut to the low 8 bits", (3, 0, 0), 8, 17, 5, "image", [383, 383, 383], [256 + 7, 8, 9], grey)
    add("grey, one part", (1, 0, 0), 8, 33, 7, "image", [127, 255], [5, 6], grey)
    deep = [(40000, 1, 65535), (0, 0, 0), (40000, 1, 65534), (12, 13, 14)]
    add("16 bits, two pairs", (3, 0, 0), 16, 23, 7, "image", [40000, 1, 65535, 12, 13, 14],
        [1, 2, 3, 65535, 0, 65535], deep)
    add("16 bits in a window", (3, 0, 0), 16, 23, 7, "image", [0, 0, 0], [7, 7, 7], deep, window=[3, 3, 10, 10])
    masks = [(10, 20, 30, 0), (10, 20, 30, 255), (40, 50, 60, 128)]
    add("mask mode, one 8-bit mask", (3, 1, 0), 8, 29, 6, "mask", [255, 128], [1, 2], masks)
    add("mask mode in a window", (3, 1, 0), 8, 29, 6, "mask", [0], [77], masks, window=[4, 1, 9, 3])
    add("mask mode, 16-bit mask", (1, 1, 0), [8, 16], 20, 5, "mask", [255], [60000], [(7, 255), (7, 3), (9, 0)])
    omegas = [(1, 5, 200), (2, 200, 5), (3, 7, 7)]
    add("omega mode, two extra parts", (1, 0, 2), 8, 27, 6, "omega", [5, 200], [9, 8], omegas)
    add("omega mode, one output for all", (1, 0, 2), 8, 27, 6, "omega", [5, 7], [0], omegas)
    opcases.write(sys.argv[1], cases)


if __name__ == "__main__":
    main()
