#!/usr/bin/env python3
"""Model of spot: for every area row e (the area rectangle's top row, from the vertical
margin on, while the rectangle lies in the image, inside the window's rows) and every
position i in order, the spot rectangle is painted when it holds a pixel of the spot colour
and the ring around it holds none; a painting is seen by the positions after it.

Usage: spot_model.py CASEFILE [CORPUSDIR]

Each case gives width, lines, image (image parts), masks (8-bit mask parts after them),
the arguments as they are passed (size, srect, area, arect, window, blackspot, colorspot,
useaverage; absent when not given); "in" holds the lines, one 8-bit plane of width bytes a
part, "out" what spot must make of them.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def geometry(c):
    def pair(one, two):
        if one in c:
            return c.number(one), c.number(one)
        if two in c:
            return tuple(c.numbers(two))
        return 0, 0
    sw, sh = (max(v, 0) for v in pair("size", "srect"))
    aw, ah = pair("area", "arect")
    aw, ah = max(aw, sw + 2), max(ah, sh + 2)
    aw += (aw - sw) % 2
    ah += (ah - sh) % 2
    return sw, sh, aw, ah, (aw - sw) // 2, (ah - sh) // 2


def colours(c, parts):
    if "blackspot" in c:
        return [0] * parts, [255] * parts
    if "colorspot" not in c:
        return [255] * parts, [0] * parts
    v = c.numbers("colorspot")
    half = len(v) // 2
    paint = [v[half + p] & 0xFF for p in range(parts)] if "useaverage" not in c else [0] * parts
    return v[:parts], paint


def spot(c, rows):
    W, H, P = c.number("width"), c.number("lines"), c.number("image")
    sw, sh, aw, ah, mx, my = geometry(c)
    colour, paint = colours(c, P)
    wx, wy, ww, wh = c.numbers("window") if "window" in c else (0, 0, W, H)
    x0, y0 = max(wx, 0), max(wy, 0)
    x1, y1 = min(wx + ww, W), min(wy + wh, H)
    wx, wy, ww, wh = x0, y0, max(x1 - x0, 0), max(y1 - y0, 0)
    out = rows.copy()
    plane = [out[:, p * W:(p + 1) * W] for p in range(P)]

    def match(r0, r1, c0, c1):
        m = np.ones((r1 - r0, c1 - c0), bool)
        for p in range(P):
            m &= plane[p][r0:r1, c0:c1] == colour[p]
        return m

    first, end = max(0, wx - aw), wx + ww - 1 - aw
    for e in range(my, H - ah + 1):
        if not (wy < e < wy + wh - 1) or end <= first or sw == 0 or sh == 0:
            continue
        # Counts at the row's start find the candidates fast; a position within aw of a
        # painting is tested again against the painted rows.
        m = match(e, e + ah, 0, W).astype(np.int64)
        cs = np.concatenate([[0], np.cumsum(m[my:my + sh].sum(0))])
        ca = np.concatenate([[0], np.cumsum(m.sum(0))])
        idx = np.arange(first, end)
        s = cs[idx + mx + sw] - cs[idx + mx]
        cand = idx[(s > 0) & (ca[idx + aw] - ca[idx] == s)]
        last, i = -(10 ** 9), first - 1
        while True:
            i += 1
            if i - last >= aw:  # far from any painting: the next candidate
                k = np.searchsorted(cand, i)
                if k == len(cand):
                    break
                i = int(cand[k])
            if i >= end:
                break
            sx = i + mx
            if not match(e + my, e + my + sh, sx, sx + sw).any():
                continue
            if (match(e, e + my, i, i + aw).any() or match(e + my, e + my + sh, i, sx).any()
                    or match(e + my, e + my + sh, sx + sw, i + aw).any()
                    or match(e + my + sh, e + ah, i, i + aw).any()):
                continue
            for p in range(P):
                v = paint[p]
                if "useaverage" in c:
                    cx, mid = sx + sw // 2, e + my + sh // 2
                    v = (int(plane[p][e + my - 1, cx]) + int(plane[p][e + my + sh, cx])
                         + int(plane[p][mid, sx - 1]) + int(plane[p][mid, sx + sw])) // 4
                plane[p][e + my:e + my + sh, sx:sx + sw] = v
            last = i
    return out


def finish(c, planes):
    """planes: list of (lines, width) uint8 arrays, image parts then masks."""
    c["image"] = c.get("image", len(planes))
    c["masks"] = len(planes) - c["image"]
    rows = np.concatenate(planes, axis=1).astype(np.uint8)
    c.data["in"] = rows.tobytes()
    c.data["out"] = spot(c, rows).tobytes()
    return c


def specks(rng, lines, width, fill, speck, rate):
    p = np.full((lines, width), fill, np.uint8)
    p[rng.random((lines, width)) < rate] = speck
    return p


def rgb_specks(rng, lines, width):
    """Black specks in all three parts, and some black in one or two parts only."""
    at = rng.random((lines, width)) < 0.05
    planes = [np.where(at, 0, 40 * (k + 1)).astype(np.uint8) for k in range(3)]
    planes[1][rng.random((lines, width)) < 0.05] = 0
    return planes


def corpus_cases(corpus):
    from PIL import Image
    out = []
    page = os.path.join(corpus, "lucasta.047.jpg")
    if os.path.exists(page):
        g = np.array(Image.open(page).convert("L"))
        t = np.where(g < 140, 0, 255).astype(np.uint8)
        out.append(finish(opcases.Case(name="lucasta thresholded, blackspot 2 in 6", width=g.shape[1],
                                       lines=g.shape[0], size=2, area=6, blackspot=1, corpus=1), [t]))
    page = os.path.join(corpus, "w91frag.jpg")
    if os.path.exists(page):
        g = np.array(Image.open(page).convert("L"))
        t = np.where(g < 110, 0, 255).astype(np.uint8)
        out.append(finish(opcases.Case(name="w91frag thresholded, white 1 in 3", width=g.shape[1],
                                       lines=g.shape[0], size=1, area=3, corpus=1), [t]))
        out.append(finish(opcases.Case(name="w91frag grey, colorspot 200 averaged", width=g.shape[1],
                                       lines=g.shape[0], srect=[2, 1], arect=[5, 4], colorspot=[200],
                                       useaverage=1, corpus=1), [(g // 8 * 8).astype(np.uint8)]))
    page = os.path.join(corpus, "1555.007.jpg")
    if os.path.exists(page):
        rgb = np.array(Image.open(page).convert("RGB"))
        q = np.where(rgb < 128, 0, 255).astype(np.uint8)
        out.append(finish(opcases.Case(name="1555.007 quantised, black in RGB", width=rgb.shape[1],
                                       lines=rgb.shape[0], size=1, area=4, colorspot=[0, 0, 0, 255, 250, 245],
                                       corpus=1), [q[:, :, k] for k in range(3)]))
    return out


def cases(corpus):
    rng = np.random.default_rng(22125)
    g = lambda name, planes, **a: finish(opcases.Case(name=name, width=planes[0].shape[1],  # noqa: E731
                                                      lines=planes[0].shape[0], **a), planes)
    out = [
        g("white specks 1 in 3", [specks(rng, 23, 31, 0, 255, 0.05)], size=1, area=3),
        g("dense white specks 1 in 3", [specks(rng, 17, 29, 0, 255, 0.3)], size=1, area=3),
        g("size 3, area 2 raised to 5", [specks(rng, 21, 40, 0, 255, 0.02)], size=3, area=2),
        g("size 2, area 5 raised to 6", [specks(rng, 21, 40, 0, 255, 0.03)], size=2, area=5),
        g("no size: nothing painted", [specks(rng, 9, 12, 0, 255, 0.1)], area=3),
        g("blackspot RGB", rgb_specks(rng, 19, 27), size=1, area=3, blackspot=1),
        g("rect 3 x 2 in 6 x 5", [specks(rng, 25, 33, 0, 255, 0.02)], srect=[3, 2], arect=[6, 5]),
        g("useaverage", [rng.integers(0, 250, (15, 20)).astype(np.uint8)], size=1, area=3,
          colorspot=[7], useaverage=1),
        g("colorspot with a value out of range", [specks(rng, 13, 17, 3, 5, 0.05) for _ in range(2)], size=1,
          area=3, colorspot=[5, 300, 9, 9]),
        g("window", [specks(rng, 30, 30, 0, 255, 0.06)], size=1, area=3, window=[4, 6, 17, 15]),
        g("window past the image", [specks(rng, 20, 20, 0, 255, 0.06)], size=1, area=3, window=[-3, 12, 40, 40]),
        g("a mask travels", [specks(rng, 17, 21, 0, 255, 0.05), rng.integers(0, 256, (17, 21)).astype(np.uint8)],
          image=1, size=1, area=3),
        g("image shorter than the area", [specks(rng, 3, 9, 0, 255, 0.2)], size=2, area=4),
    ]
    return out + (corpus_cases(corpus) if corpus else [])


def main():
    opcases.write(sys.argv[1], cases(sys.argv[2] if len(sys.argv) > 2 else ""))


if __name__ == "__main__":
    main()
