#!/usr/bin/env python3
"""NumPy model of trc: tone curves from knots texts and table texts, applied per separation
inside a window; 8-bit tables are applied by OpenCV's LUT.

Usage: trc_model.py CASEFILE

Each case gives the image (depth, parts, maskparts, width, lines, interleave 0 scanline or
1 pixel, bottomup) and the arguments (knots, trc0/trc1, seps, window); "in" holds the lines
as the engine lays them without alignment, "out" what trc must make of them.
"""
import math
import os
import sys

import cv2
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def read_knots(text, top):
    """The first section of a knots text, its end points put in or scaled onto 0..top."""
    rows = []
    for line in text.replace(",", "\n").split("\n"):
        if not line.strip():
            if rows:
                break
            continue
        try:
            rows.append([float(v) for v in line.split()])
        except ValueError:
            if rows:
                break
    cols = [list(c) for c in zip(*rows)]
    if cols[0][0] != 0:
        cols = [[0.0] + c for c in cols]
    last = cols[0][-1]
    if last < top:
        cols = [c + [float(top)] for c in cols]
    else:
        cols = [[v * top / last for v in c] for c in cols]
    return [np.array(c) for c in cols]


def interp(xs, ys, x):
    """Linear between knots, the end segments extended beyond them."""
    x = np.asarray(x, dtype=np.float64)
    i = np.clip(np.searchsorted(xs, x, side="right") - 1, 0, len(xs) - 2)
    return ys[i] + (x - xs[i]) * (ys[i + 1] - ys[i]) / (xs[i + 1] - xs[i])


def knot_tables(text, depth):
    top = (1 << depth) - 1
    cols = read_knots(text, top)
    k = np.arange(top + 1)
    return [np.clip(np.trunc(interp(cols[0], c, k) + 0.5), 0, top).astype(np.int64) for c in cols[1:]]


def text_tables(text, depth):
    """A table text resampled to depth bits (nearest lower entry, scaled, rounded half up)."""
    lines = text.replace(",", "\n").split("\n")
    bits = 8
    if "bits" in lines[0]:
        bits = int(lines[0].split("bits")[1].split()[0])
        lines = lines[1:]
    rows = [[int(v) for v in ln.split()] for ln in lines[: 1 << bits]]
    old = np.minimum(np.array(rows, dtype=np.int64).T, (1 << bits) - 1)
    f, g = 1 << bits, 1 << depth
    if f == g:
        return list(old)
    j = np.arange(g)
    src = old[:, j * f // g]
    return list(np.minimum(np.trunc(src * (g - 1) / (f - 1) + 0.5), g - 1).astype(np.int64))


def float_curves(text):
    cols = read_knots(text, 1.0)
    return [(cols[0], c) for c in cols[1:]]


def pack(samples, depth):
    """One plane or pixel line of samples as the engine stores them."""
    if depth == 8:
        return samples.astype(np.uint8).tobytes()
    if depth == 16:
        return samples.astype("<u2").tobytes()
    if depth == 32:
        return samples.astype("<f4").tobytes()
    out = np.zeros((len(samples) * depth + 7) // 8, dtype=np.uint8)
    for i, v in enumerate(samples):
        bit = i * depth
        out[bit // 8] |= (int(v) << (8 - depth - bit % 8)) & 0xFF
    return out.tobytes()


def pad_bits(samples, depth):
    """The pad bits at the end of a packed line, which trc must keep: set to 1 here."""
    b = bytearray(pack(samples, depth))
    used = len(samples) * depth
    if used % 8:
        b[-1] |= (1 << (8 - used % 8)) - 1
    return bytes(b)


def lay_out(img, case):
    """img: lines x parts x width samples; the engine's bytes."""
    depth, il = case["depth"], case["interleave"]
    out = b""
    for y in range(img.shape[0]):
        if il == 1:
            out += pad_bits(img[y].T.ravel(), depth) if depth < 8 else pack(img[y].T.ravel(), depth)
        else:
            for p in range(img.shape[1]):
                out += pad_bits(img[y, p], depth) if depth < 8 else pack(img[y, p], depth)
    return out


def apply(case, img):
    depth, parts = case["depth"], case["parts"]
    if depth == 32:
        curves = float_curves(case["knots"])
    elif "knots" in case.fields:
        curves = knot_tables(case["knots"], depth)
    else:
        curves = text_tables(case["trc0"], depth)
    w, h = case["width"], case["lines"]
    x, y, ww, wh = case["window"] if "window" in case.fields else (0, 0, w, h)
    x0, x1 = max(0, x), min(w, x + ww)
    y0, y1 = max(0, y), min(h, y + wh)
    if case.fields.get("bottomup"):
        y0, y1 = h - y1, h - y0
    seps = case["seps"] if "seps" in case.fields else list(range(1, parts + 1))
    chosen = {min(max(s, 1), parts) - 1 for s in seps}
    out = img.copy()
    for s in chosen:
        c = curves[min(s, len(curves) - 1)]
        region = img[y0:y1, s, x0:x1]
        if depth == 32:
            v = interp(c[0], c[1], region.astype(np.float64)).astype(np.float32)
        elif depth == 8:
            lut = c.astype(np.uint8).reshape(1, 256)
            v = cv2.LUT(np.ascontiguousarray(region.astype(np.uint8)), lut) if region.size else region
        else:
            v = c[region]
        out[y0:y1, s, x0:x1] = v
    return out


def make(name, rng, depth, parts, width, lines, interleave=0, maskparts=0, **args):
    c = opcases.Case(name=name, depth=depth, parts=parts, maskparts=maskparts, width=width, lines=lines,
                     interleave=interleave, **args)
    total = parts + maskparts
    if depth == 32:
        img = rng.random((lines, total, width)).astype(np.float32) * 1.2 - 0.1
    else:
        img = rng.integers(0, 1 << depth, (lines, total, width))
    if "ramp" in args:
        img[:, :, :] = np.arange(width)[None, None, :] % (1 << depth)
    c.data["in"] = lay_out(img, c)
    c.data["out"] = lay_out(apply(c, img), c)
    return c


def table_text(rows, bits=None):
    head = ["bits %d" % bits] if bits is not None else []
    return ",".join(head + [" ".join(str(v) for v in r) for r in rows])


def cases():
    rng = np.random.default_rng(134)
    inv8 = table_text([[255 - k, k] for k in range(256)])
    step8 = table_text([[k, 255 - k] for k in range(256)])
    sixteen = table_text([[min(65535, k * 3)] for k in range(65536)], bits=16)
    return [
        make("knots 0 50, 100 200 on a ramp", rng, 8, 1, 256, 2, knots="0 50, 100 200", ramp=1),
        make("one row 10 20", rng, 8, 1, 256, 1, knots="10 20", ramp=1),
        make("last x 510 halves the curve", rng, 8, 1, 256, 1, knots="0 10, 200 100, 510 300", ramp=1),
        make("two sections: the first is used", rng, 8, 2, 40, 3, knots="0 0 255, 255 255 0,,0 9 9, 255 1 1"),
        make("entries past 255 are held at 255", rng, 8, 1, 256, 1, knots="0 0, 255 300", ramp=1),
        make("negative entries are held at 0", rng, 8, 1, 256, 1, knots="0 -40, 255 255", ramp=1),
        make("three parts, two tables", rng, 8, 3, 33, 9, trc0=inv8),
        make("seps 0 and 9 select 1 and 3", rng, 8, 3, 31, 5, trc0=inv8, seps=[0, 9]),
        make("window of width 10 at x 5", rng, 8, 2, 37, 8, trc0=inv8, window=[5, 2, 10, 3]),
        make("bottom-up window y 0 height 1", rng, 8, 1, 20, 6, trc0=inv8, window=[0, 0, 20, 1], bottomup=1),
        make("window past the image edge", rng, 8, 1, 20, 6, trc0=inv8, window=[15, 4, 30, 30]),
        make("8-bit table on 16 bits", rng, 16, 1, 300, 4, trc0=step8),
        make("16-bit table on 8 bits", rng, 8, 1, 256, 1, trc0=sixteen, ramp=1),
        make("16 bits from knots", rng, 16, 2, 29, 5, knots="0 65535 0, 30000 20000 40000"),
        make("1 bit inverted in a window", rng, 1, 1, 37, 5, knots="0 1, 1 0", window=[3, 1, 30, 3]),
        make("2 bits", rng, 2, 2, 35, 4, knots="0 3, 3 0", window=[1, 0, 33, 4]),
        make("4 bits", rng, 4, 1, 33, 4, knots="0 2, 8 15, 15 4", window=[2, 1, 29, 2]),
        make("32-bit floats", rng, 32, 2, 23, 4, knots="0 0.2 1, 0.5 0.9 0.1"),
        make("pixel interleave with a mask", rng, 8, 3, 27, 6, interleave=1, maskparts=1,
             trc0=inv8, window=[2, 1, 20, 4]),
        make("pixel interleave 4 bits", rng, 4, 2, 25, 3, interleave=1, knots="0 15, 15 0", seps=[2]),
        make("pixel interleave 16 bits", rng, 16, 2, 19, 3, interleave=1, knots="0 65535, 65535 0"),
        # Lines longer than a vector block, cut by windows, with a table of each part's own.
        make("pixel RGB, a table each, two chosen", rng, 8, 3, 101, 3, interleave=1,
             knots="0 255 0 30, 255 0 255 200", seps=[1, 3], window=[3, 0, 90, 3]),
        make("scanline planes past a vector block", rng, 8, 2, 150, 4, knots="0 255 9, 255 0 250",
             window=[7, 1, 131, 2]),
        make("pixel interleave 16 bits, one part", rng, 16, 1, 45, 3, interleave=1, knots="0 65535, 65535 0",
             window=[4, 1, 30, 2]),
    ]


def main():
    opcases.write(sys.argv[1], cases())


if __name__ == "__main__":
    main()
