#!/usr/bin/env python3
"""Model of halftone: every output pixel o of image part j is 1 where its input sample
(pixel o // h) is at least the threshold of its dot's cell, read at row r % height and
column (o + (r // height) * shift) % width; bits packed first pixel in the top bit.

Usage: halftone_model.py CASEFILE

Each case gives depth, image (image parts), mask (8- or 16-bit carried parts, "maskdepth"),
tagged (1: a tag plane follows whose hints dictionary sends 255 to dot 1), width, lines,
hiaddr, nostrip, and the dot source: "strdot" (dot strings joined by "|"), "dotfile" (the
text of one dot file, its cells in "cells") or neither (the built-in dot). "in" holds the
lines, "out" what halftone makes of them.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402

DEFAULT = (32, 4, 4, [116, 108, 100, 124, 132, 172, 164, 156, 60, 52, 68, 84, 220, 228, 236, 188,
                      28, 20, 44, 76, 212, 252, 244, 180, 4, 12, 36, 92, 140, 204, 196, 148])


def scan_numbers(text):
    """The numbers of a dot string: digit runs; a 0 that another character follows is 1."""
    out, i = [], 0
    while i < len(text):
        if not text[i].isdigit():
            i += 1
            continue
        j = i
        while j < len(text) and text[j].isdigit():
            j += 1
        v = int(text[i:j])
        out.append(1 if v == 0 and j < len(text) else v)
        i = j
    return out


def cell(levels, height, shift, values, scale=1):
    width = levels // height or levels
    t = (list(values) + [0] * levels)[:levels]
    grid = np.array([[t[r * width + c] * scale for c in range(width)] for r in range(height)]) & 0xFFFF
    return grid, shift


def string_dot(text, scale):
    n = scan_numbers(text.replace(",", " "))
    return [cell(n[0], n[1], n[2], n[3:], scale)]


def screen(plane, dot_of_pixel, dots, j, h):
    lines, width = plane.shape
    out = np.zeros((lines, width * h), dtype=np.uint8)
    o = np.arange(width * h)
    for r in range(lines):
        for d, dot in enumerate(dots):
            grid, shift = dot[min(j, len(dot) - 1)]
            height, cw = grid.shape
            t = grid[r % height, (o + (r // height) * shift) % cw]
            hit = plane[r, o // h] >= t
            use = dot_of_pixel[r, o // h] == d
            out[r, use] = hit[use]
    return out


def model(c, planes, tag):
    depth, image, h = c["depth"], c["image"], max(1, c["hiaddr"])
    scale = 1 if depth == 8 else 257
    if "strdot" in c:
        dots = [string_dot(s, scale) for s in c["strdot"].split("|")]
    elif "cells" in c:
        dots = [c["cells"]]
    else:
        dots = [[cell(*DEFAULT, scale=scale)]]
    lines, width = planes[0].shape
    dot_of_pixel = np.zeros((lines, width), dtype=int)
    if tag is not None and len(dots) > 1:
        dot_of_pixel = np.where(tag == 255, 1, 0)
    rows = []
    bits = [np.packbits(screen(planes[j], dot_of_pixel, dots, j, h), axis=1) for j in range(image)]
    carried = []
    if c["nostrip"]:
        extra = planes[image:] + ([tag] if tag is not None else [])
        for p in extra:
            carried.append(np.repeat(p, h, axis=1) if c["hiaddr"] else p)
    for r in range(lines):
        line = b"".join(b[r].tobytes() for b in bits)
        for k, p in enumerate(carried):
            d = c["maskdepth"] if k < c["mask"] else 8
            line += p[r].astype(np.uint8 if d == 8 else "<u2").tobytes()
        rows.append(line)
    return b"".join(rows)


def make(name, rng, depth=8, image=1, width=13, lines=11, hiaddr=0, nostrip=0, mask=0, maskdepth=8, tagged=0,
         **src):
    c = opcases.Case(name=name, depth=depth, image=image, width=width, lines=lines, hiaddr=hiaddr,
                     nostrip=nostrip, mask=mask, maskdepth=maskdepth, tagged=tagged, **src)
    top = (1 << depth) - 1
    planes = [rng.integers(0, top + 1, (lines, width)) for _ in range(image)]
    planes += [rng.integers(0, (1 << maskdepth), (lines, width)) for _ in range(mask)]
    tag = rng.choice([0, 255, 7], (lines, width)) if tagged else None
    cells = src.get("cells")
    if cells is not None:
        c.fields.pop("cells")
    c2 = dict(c.fields)
    if cells is not None:
        c2["cells"] = cells
    out = model(c2, planes, tag)
    rows = []
    for r in range(lines):
        line = b"".join(p[r].astype(np.uint8 if depth == 8 else "<u2").tobytes() for p in planes[:image])
        line += b"".join(p[r].astype(np.uint8 if maskdepth == 8 else "<u2").tobytes() for p in planes[image:])
        if tag is not None:
            line += tag[r].astype(np.uint8).tobytes()
        rows.append(line)
    c.data["in"] = b"".join(rows)
    c.data["out"] = out
    return c


DOTFILE = "# two screens\n 4, 2, 1\n 10, 200\n 30,\n 60\n 2 1 -3\n 100, 50, 77\n"
DOTFILE_CELLS = [cell(4, 2, 1, [10, 200, 30, 60]), cell(2, 1, -3, [100, 50])]


def cases():
    rng = np.random.default_rng(23114)
    out = []
    for w in range(1, 18):
        out.append(make(f"default dot, width {w}", rng, width=w, lines=9))
    for w in (50, 75):
        out.append(make(f"default dot, width {w}", rng, width=w, lines=10))
    out.append(make("default dot, 16 bits", rng, depth=16, width=17))
    out.append(make("three parts, 16 bits", rng, depth=16, image=3, width=10))
    out.append(make("dot string, 16 bits", rng, depth=16, width=9, strdot="4,2,2,10,20,30,40"))
    out.append(make("dot string, zeros", rng, width=9, strdot="6 3 1 0 128 255 40 0 9"))
    out.append(make("hiaddr 1", rng, hiaddr=1, width=11))
    out.append(make("hiaddr 2", rng, hiaddr=2, width=11, lines=13))
    out.append(make("hiaddr 3, mask kept", rng, hiaddr=3, width=5, nostrip=1, mask=1))
    out.append(make("hiaddr 2, 16-bit mask kept", rng, hiaddr=2, width=6, nostrip=1, mask=1, maskdepth=16))
    out.append(make("mask and tags dropped", rng, width=12, mask=1, tagged=1))
    out.append(make("mask and tags kept", rng, width=12, mask=1, tagged=1, nostrip=1))
    out.append(make("two dots by tag", rng, width=17, lines=12, tagged=1,
                    strdot="4,2,2,10,20,30,40|32 4 4 " + " ".join(map(str, DEFAULT[3]))))
    out.append(make("two dots by tag, hiaddr 2", rng, width=9, tagged=1, hiaddr=2,
                    strdot="2 2 1 100 200|3 1 2 30 90 150"))
    out.append(make("dot file of two screens", rng, image=2, width=14, dotfile=DOTFILE, cells=DOTFILE_CELLS))
    return out


if __name__ == "__main__":
    opcases.write(sys.argv[1], cases())
