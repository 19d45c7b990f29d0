#!/usr/bin/env python3
"""Model of spice in float64, every sum in the order the operation keeps: per image part,
the back decay down the page, the look-ahead from the tables of the lines below (the page
followed by lines of the background), the left and right decays along each line, and the
sample divided by the light around it.

Usage: spice_model.py CASEFILE [CORPUSDIR]

Each case gives width, lines, image (image parts), masks (mask parts after them), depth
(8 or 16) and the arguments given (resolution, ahead, back, left, right, fraction lists,
white, background); "in" holds the lines (one plane a part, 16-bit samples little-endian),
"out" what spice must make of them.
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def reals(c, key):
    v = c.fields[key]
    return [float(x) for x in (v if isinstance(v, (list, tuple)) else str(v).split(","))]


def per_part(c, key, default, parts):
    if key not in c:
        return [default] * parts
    v = reals(c, key)
    return [v[min(j, len(v) - 1)] for j in range(parts)]


def spice(c, planes):
    """planes: (lines, parts, width) integer samples of the image parts."""
    H, P, W = planes.shape
    wide = c.number("depth") == 16
    levels = 65536 if wide else 256
    maxval = float(levels - 1)
    res = [400.0, 400.0]
    if "resolution" in c:
        r = c.numbers("resolution")
        res = [float(r[0]), float(r[1] if len(r) == 2 else r[0])]
    ahead, back = per_part(c, "ahead", 0.1, P), per_part(c, "back", 0.25, P)
    left, right = per_part(c, "left", 0.4, P), per_part(c, "right", 0.4, P)
    frac = per_part(c, "fraction", 0.2, P)
    white = float(c["white"]) if "white" in c else 0.8
    bg = float(c["background"]) if "background" in c else 0.0
    d = math.trunc(res[1] * ahead[0] * 2.5 + 0.5)
    cc = 1 - math.exp(-2.5)
    fill = int(min(max(bg, 0), 255)) * (257 if wide else 1)
    ext = np.concatenate([planes, np.full((d + 1, P, W), fill, planes.dtype)])
    v = np.arange(levels, dtype=np.float64)
    out = np.empty_like(planes)
    for j in range(P):
        hs = 1 / ((right[j] + left[j]) * res[0])
        vs = 1 / ((cc * ahead[j] + back[j]) * res[1])
        g = (frac[j] * white + 1) * maxval
        bd = math.exp(-1 / (res[1] * back[j]))
        ld = math.exp(-1 / (res[0] * left[j]))
        rd = math.exp(-1 / (res[0] * right[j]))
        table = v * g
        work = np.empty((H, W))
        B = np.full(W, bg / (1 - bd))
        for i in range(H):
            B = bd * B + planes[i, j].astype(np.float64)
            work[i] = B * vs
        for k in range(1, d):
            t = v * math.exp(-k / (res[1] * ahead[j])) * vs
            work += t[ext[k:k + H, j]]
        F = np.empty((H, W))
        e = ld * bg / (1 - ld) + work[:, 0]
        F[:, 0] = hs * e
        for x in range(1, W):
            e = ld * e + work[:, x]
            F[:, x] = hs * e
        h = rd * bg / (1 - rd)
        F[:, W - 1] += hs * h
        for x in range(W - 2, -1, -1):
            h = rd * (h + work[:, x + 1])
            F[:, x] += hs * h
        q = np.trunc(table[planes[:, j]] / (frac[j] * F + maxval) + 0.5)
        out[:, j] = np.clip(q, 0, maxval)
    return out


def finish(c, image, masks=None):
    """image: (lines, parts, width) samples; masks: (lines, m, width) 8-bit or None."""
    H, P, W = image.shape
    c["lines"], c["image"], c["width"] = H, P, W
    c["masks"] = 0 if masks is None else masks.shape[1]
    dt = "<u2" if c.number("depth") == 16 else np.uint8
    image = image.astype(np.int64)
    rows_in = [image.astype(dt).reshape(H, -1).view(np.uint8)]
    rows_out = [spice(c, image).astype(dt).reshape(H, -1).view(np.uint8)]
    if masks is not None:
        m = masks.astype(dt).reshape(H, -1).view(np.uint8)
        rows_in.append(m)
        rows_out.append(m)
    c.data["in"] = np.concatenate(rows_in, axis=1).tobytes()
    c.data["out"] = np.concatenate(rows_out, axis=1).tobytes()
    return c


def page(rng, lines, width, parts, top):
    """A bright page with dark text blocks and a dark band, plus noise."""
    p = np.full((lines, parts, width), 0.85 * top)
    for _ in range(12):
        y, x = rng.integers(0, lines), rng.integers(0, width)
        p[y:y + rng.integers(2, 9), :, x:x + rng.integers(3, 30)] = rng.uniform(0, 0.4) * top
    p[:, :, width // 3:width // 3 + 5] *= 0.5
    p += rng.normal(0, 0.02 * top, p.shape)
    return np.clip(p, 0, top).astype(np.int64)


def corpus_cases(corpus):
    from PIL import Image
    out = []
    path = os.path.join(corpus, "1555.007.jpg")
    if os.path.exists(path):
        rgb = np.array(Image.open(path).convert("RGB")).transpose(0, 2, 1)
        out.append(finish(opcases.Case(name="1555.007 at 150 dpi", depth=8, resolution=[150], corpus=1), rgb))
    path = os.path.join(corpus, "lucasta.047.jpg")
    if os.path.exists(path):
        g = np.array(Image.open(path).convert("L"))[:, None, :]
        out.append(finish(opcases.Case(name="lucasta.047 at 300 x 200 dpi, strong", depth=8, resolution=[300, 200],
                                       fraction=[0.35], white=0.7, corpus=1), g))
    path = os.path.join(corpus, "w91frag.jpg")
    if os.path.exists(path):
        g = np.array(Image.open(path).convert("L")).astype(np.int64)[:, None, :]
        out.append(finish(opcases.Case(name="w91frag as 16 bits at 60 dpi", depth=16, resolution=[60, 60], corpus=1),
                          g * 257))
    return out


def cases(corpus):
    rng = np.random.default_rng(22131)
    out = [
        finish(opcases.Case(name="defaults, d 100", depth=8), page(rng, 130, 41, 3, 255)),
        finish(opcases.Case(name="white-level page at 40 dpi", depth=8, resolution=[40]),
               np.full((120, 1, 200), 204)),
        finish(opcases.Case(name="per-part lists, extras ignored", depth=8, resolution=[120, 80, 7],
                            ahead=[0.2, 0.1], back=[0.3, 0.2, 0.5, 9], left=[0.5], right=[0.3, 0.6],
                            fraction=[0.1, 0.3, 0.2], white=0.9, background=40), page(rng, 60, 37, 3, 255)),
        finish(opcases.Case(name="16 bits with a mask", depth=16, resolution=[50]), page(rng, 40, 23, 3, 65535),
               rng.integers(0, 65536, (40, 1, 23))),
        finish(opcases.Case(name="8 bits with a mask", depth=8, resolution=[80]), page(rng, 33, 19, 1, 255),
               rng.integers(0, 256, (33, 1, 19))),
        finish(opcases.Case(name="d 1: no look-ahead", depth=8, resolution=[4], background=300), page(rng, 9, 17, 3, 255)),
        finish(opcases.Case(name="one line", depth=8, resolution=[40]), page(rng, 1, 30, 3, 255)),
    ]
    return out + (corpus_cases(corpus) if corpus else [])


def main():
    opcases.write(sys.argv[1], cases(sys.argv[2] if len(sys.argv) > 2 else ""))


if __name__ == "__main__":
    main()
