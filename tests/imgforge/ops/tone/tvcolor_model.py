#!/usr/bin/env python3
"""Model of tvcolor in float64 NumPy, typed from the operation's rules with its own
constants: the 3 x 3 matrix and offset, the grey table and the sRGB decoding and encoding
tables.

Usage: tvcolor_model.py CASEFILE

Each case gives the image (depth 8 or 16, parts, extra, width, lines, interleave 1 for
pixel, space: rgb, grey, srgb, sbgr, slum), the controls (hue, chroma, brightness,
contrast; absent ones take 0, 1, 0, 1), nogamma and a window [x, y, w, h]; "in" holds the
lines as the engine lays them out, "out" what tvcolor must make of them. The cases named
"colormap" are one line of 8-bit pixels that the test makes the entries of a colormap: an
entry converts as such a pixel.
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def limit(v, top):
    v = np.asarray(v, dtype=np.float64)
    return np.where(v > 0, np.where(v >= top, top, np.trunc(np.where(v > 0, v, 0))), 0).astype(np.int64)


def srgb_tables(n):
    g = float(n - 1)
    x = np.arange(n, dtype=np.float64) / g
    enc = np.where(x > 0.00304, g * (1.055 * np.power(x, 0.4166666666666667) - 0.055) + 0.5, g * x * 12.9232 + 0.5)
    dec = np.where(x > 0.03928, g * np.power((x + 0.055) * 0.9478672985781991, 2.4) + 0.5,
                   g * x * 0.07738021542651975 + 0.5)
    return limit(dec, g), limit(enc, g)


def matrix(k, chroma, hue):
    th = hue * 0.017453292519943295
    cs, sn = chroma * math.cos(th), chroma * math.sin(th)
    return [[0.253 * k + 0.74725 * cs - 0.2955 * sn, 0.684 * k - 0.68475 * cs - 0.4205 * sn,
             0.063 * k - 0.0625 * cs + 0.716 * sn],
            [0.253 * k - 0.25275 * cs + 0.2045 * sn, 0.684 * k + 0.31525 * cs + 0.0795 * sn,
             0.063 * k - 0.0625 * cs - 0.284 * sn],
            [0.253 * k - 0.25275 * cs - 1.0455 * sn, 0.684 * k - 0.68475 * cs + 0.8295 * sn,
             0.063 * k + 0.9375 * cs + 0.216 * sn]]


class Controls:
    def __init__(self, n, hue=0.0, chroma=1.0, brightness=0.0, contrast=1.0, space="rgb", nogamma=False):
        self.n, self.top = n, float(n - 1)
        self.mid = 127.0 if n == 256 else 32767.0
        self.k, self.b = contrast, brightness
        self.m = matrix(contrast, chroma, hue)
        self.o = self.mid * (1 - contrast) + brightness
        self.space = space
        self.gamma = not nogamma and space in ("srgb", "sbgr", "slum")
        if self.gamma:
            self.dec, self.enc = srgb_tables(n)

    def grey(self, s):
        s = s.astype(np.int64)
        if self.gamma:
            s = self.dec[s]
        v = limit(self.mid + (s.astype(np.float64) - self.mid) * self.k + self.b, self.top)
        return self.enc[v] if self.gamma else v

    def colour(self, a, b, c):
        a, b, c = (x.astype(np.int64) for x in (a, b, c))
        if self.gamma and self.space == "sbgr":
            a, b, c = c, b, a
        if self.gamma:
            a, b, c = self.dec[a], self.dec[b], self.dec[c]
        outs = []
        for row in self.m:
            # o + T1[p] + T2[q] + T3[r], each table entry coefficient x value, summed in that order.
            v = ((self.o + row[0] * a.astype(np.float64)) + row[1] * b.astype(np.float64)) + row[2] * c.astype(np.float64)
            outs.append(limit(v, self.top))
        if self.gamma:
            outs = [self.enc[v] for v in outs]
        if self.gamma and self.space == "sbgr":
            outs = outs[::-1]
        return outs


def controls_of(c):
    n = 65536 if c.number("depth") == 16 else 256
    f = lambda key, d: float(c[key]) if key in c else d  # noqa: E731
    return Controls(n, f("hue", 0.0), f("chroma", 1.0), f("brightness", 0.0), f("contrast", 1.0), c["space"],
                    "nogamma" in c)


def model(c):
    depth, parts, extra = c.number("depth"), c.number("parts"), c.get("extra", 0)
    total = parts + extra
    h, w = c.number("lines"), c.number("width")
    dt = np.dtype("<u2") if depth == 16 else np.uint8
    a = np.frombuffer(c.data["in"], dtype=dt)
    pixel = c.get("interleave", 0) == 1
    planes = a.reshape(h, w, total).transpose(2, 0, 1).copy() if pixel else a.reshape(h, total, w).transpose(1, 0, 2).copy()
    x, y, ww, wh = c["window"] if "window" in c else (0, 0, w, h)
    x0, y0, x1, y1 = max(x, 0), max(y, 0), min(x + ww, w), min(y + wh, h)
    ctl = controls_of(c)
    region = (slice(y0, y1), slice(x0, x1))
    if c["space"] in ("grey", "slum"):
        planes[0][region] = ctl.grey(planes[0][region])
    else:
        outs = ctl.colour(planes[0][region], planes[1][region], planes[2][region])
        for k in range(3):
            planes[k][region] = outs[k]
    out = planes.transpose(1, 2, 0) if pixel else planes.transpose(1, 0, 2)
    return np.ascontiguousarray(out).astype(dt).tobytes()


def make(name, rng, depth=8, parts=3, extra=0, width=23, lines=9, interleave=0, space="rgb", **controls):
    top = 65536 if depth == 16 else 256
    dt = np.dtype("<u2") if depth == 16 else np.uint8
    rows = rng.integers(0, top, size=lines * width * (parts + extra)).astype(dt).tobytes()
    c = opcases.Case(name=name, depth=depth, parts=parts, extra=extra, width=width, lines=lines,
                     interleave=interleave, space=space, data={"in": rows}, **controls)
    c.data["out"] = model(c)
    return c


def cases():
    rng = np.random.default_rng(108)
    return [
        make("defaults, rgbLinear", rng),
        make("chroma 0", rng, chroma=0.0),
        make("contrast 0, grey", rng, parts=1, space="grey", contrast=0.0),
        make("brightness 300, grey", rng, parts=1, space="grey", brightness=300.0),
        make("hue 90", rng, hue=90.0),
        make("hue 10, chroma 1.2, brightness -20, contrast 1.3", rng, hue=10.0, chroma=1.2, brightness=-20.0,
             contrast=1.3),
        make("sRGB", rng, space="srgb", hue=10.0, chroma=1.2),
        make("sRGB, nogamma", rng, space="srgb", hue=10.0, chroma=1.2, nogamma=1),
        make("sBGR", rng, space="sbgr", hue=30.0, chroma=0.7),
        make("sBGR, nogamma", rng, space="sbgr", hue=30.0, chroma=0.7, nogamma=1),
        make("sLum", rng, parts=1, space="slum", contrast=1.4, brightness=-10.0),
        make("sLum, nogamma", rng, parts=1, space="slum", contrast=1.4, brightness=-10.0, nogamma=1),
        make("16 bits, colour", rng, depth=16, hue=-45.0, chroma=1.5, brightness=1000.0),
        make("16 bits, grey", rng, depth=16, parts=1, space="grey", contrast=0.8, brightness=300.0),
        make("16-bit sRGB", rng, depth=16, space="srgb", chroma=1.3, width=11, lines=5),
        make("pixel interleave with an extra part", rng, extra=1, interleave=1, hue=20.0, chroma=0.5),
        make("16-bit pixel interleave, sBGR", rng, depth=16, interleave=1, space="sbgr", hue=5.0),
        make("a window", rng, width=31, lines=12, hue=40.0, window=[5, 3, 20, 6]),
        make("a window past the edge, grey with an extra plane", rng, parts=1, extra=1, space="grey", width=30,
             lines=10, contrast=2.0, window=[25, 7, 20, 20]),
        make("a window, pixel interleave", rng, interleave=1, width=20, lines=8, chroma=0.0, window=[1, 1, 5, 5]),
        make("colormap, rgbLinear", rng, interleave=1, width=16, lines=1, hue=30.0, chroma=1.4),
        make("colormap, sRGB", rng, interleave=1, width=16, lines=1, space="srgb", brightness=12.0),
        make("colormap, grey", rng, parts=1, interleave=1, width=16, lines=1, space="grey", contrast=1.5),
    ]


def main():
    opcases.write(sys.argv[1], cases())


if __name__ == "__main__":
    main()
