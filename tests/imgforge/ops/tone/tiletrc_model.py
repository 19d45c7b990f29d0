#!/usr/bin/env python3
"""Model of tiletrc: the record's knot runs expanded and the simple look-up typed from the
operation's rules in NumPy; the tiled and single-curve paths are the toolkit's own NumPy
applier model (tests/imgforge/toolkit/qicurves.py, grey_apply) fed the same grid, alpha
and colour curves.

Usage: tiletrc_model.py CASEFILE

Each case gives the image (parts, mask, extra at 8 bits, width, lines, align, grey 1 for a
grey photometry), the record (bits, strips across,down when present, blocks "colour" of
3 x 2^bits int32 curves and "tiles" or "knots" of int32 values) and the arguments (alpha,
simple); "in" holds the lines as the engine lays them out, "out" what tiletrc must make of
them.
"""
import math
import os
import sys

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "..", "support"))
sys.path.insert(0, os.path.join(here, "..", "..", "toolkit"))
import opcases  # noqa: E402
import qicurves  # noqa: E402


def expand(knots, entries):
    """The tile curves of consecutive knot runs, each ending at x = entries - 1."""
    curves, k = [], 0
    while k < len(knots):
        curve = np.zeros(entries, dtype=np.int64)
        x0, y0 = knots[k]
        curve[:x0] = y0
        x, y = x0, float(y0)
        k += 1
        while x != entries - 1:
            kx, ky = knots[k]
            k += 1
            if kx == x:
                continue
            curve[x] = int(y)
            step = (ky - y) / (kx - x)
            v = y
            for i in range(x + 1, kx):
                v += step
                curve[i] = int(math.trunc(v + 0.5))
            x, y = kx, float(ky)
        curve[entries - 1] = int(y)
        curves.append(curve)
    return np.array(curves)


def line_layout(c):
    w, align = c.number("width"), c.get("align", 0)
    plane = w if align in (0, 1) else -(-w // align) * align
    parts = c.number("parts") + c.get("mask", 0) + c.get("extra", 0)
    return plane, parts


def model(c):
    h, w = c.number("lines"), c.number("width")
    plane, parts = line_layout(c)
    lines = np.frombuffer(c.data["in"], np.uint8).reshape(h, parts, plane).copy()
    b = c.number("bits")
    n = 1 << b
    colour = np.frombuffer(c.data["colour"], "<i4").reshape(3, n).astype(np.int64)
    images, grey = c.number("parts"), c.get("grey", 0) == 1
    grid = None
    if "strips" in c:
        sx, sy = c.numbers("strips")
        if sx == 0 or sy == 0:
            pass
        elif "knots" in c.data:
            k = np.frombuffer(c.data["knots"], "<i4").reshape(-1, 2)
            grid = expand([(int(x), int(y)) for x, y in k], n)[: sx * sy].reshape(sy, sx, n)
        elif "tiles" in c.data:
            grid = np.frombuffer(c.data["tiles"], "<i4")[: sx * sy * n].reshape(sy, sx, n).astype(np.int64)
    if grid is None and c.get("simple", 0) == 1:
        s = n >> 8
        for p in range(images):
            v = lines[:, p, :w].astype(np.int64)
            lines[:, p, :w] = ((colour[p][s * v] // s) & 0xFF) if s > 1 else (colour[p][v] & 0xFF)
        return lines.tobytes()
    alpha = float(c["alpha"]) if "alpha" in c else 0.65
    pre = colour[:, :256]
    if grey:
        out = qicurves.grey_apply(lines[:, 0, :w], True, grid, alpha, pre, 0)
        lines[:, 0, :w] = out
    else:
        pix = np.stack([lines[:, p, :w] for p in range(3)], axis=2)
        out = qicurves.grey_apply(pix, False, grid, alpha, pre, 0)
        for p in range(3):
            lines[:, p, :w] = out[:, :, p]
    return lines.tobytes()


def identity_curves(n, rng, bend=True):
    x = np.arange(n)
    curves = []
    for _ in range(3):
        g = rng.uniform(0.7, 1.4) if bend else 1.0
        curves.append(np.clip(np.round(255.0 * (x / (n - 1)) ** g), 0, 255))
    return np.array(curves).astype("<i4")


def make(name, rng, bits=8, width=40, lines=24, parts=3, mask=0, extra=0, align=0, grey=0, strips=None, tiles=None,
         knots=None, colour=None, **args):
    n = 1 << bits
    plane = width if align in (0, 1) else -(-width // align) * align
    total = parts + mask + extra
    rows = rng.integers(0, 256, size=lines * total * plane).astype(np.uint8).tobytes()
    if colour is None:
        colour = identity_curves(n, rng)
    data = {"in": rows, "colour": np.asarray(colour, dtype="<i4").tobytes()}
    fields = dict(args)
    if strips is not None:
        fields["strips"] = strips
    if tiles is not None:
        data["tiles"] = np.asarray(tiles, dtype="<i4").tobytes()
    if knots is not None:
        data["knots"] = np.asarray(knots, dtype="<i4").tobytes()
    c = opcases.Case(name=name, bits=bits, width=width, lines=lines, parts=parts, mask=mask, extra=extra, align=align,
                     grey=grey, data=data, **fields)
    c.data["out"] = model(c)
    return c


def tile_curves(rng, sx, sy, n, top=255):
    x = np.arange(n) / (n - 1)
    return np.array([np.clip(np.round(top * x ** rng.uniform(0.5, 2.0)), 0, top) for _ in range(sx * sy)])


def cases():
    rng = np.random.default_rng(107)
    n10 = 1024
    simple10 = np.array([np.clip((np.arange(n10) * rng.uniform(0.5, 1.5)).astype(np.int64), 0, 1023)
                         for _ in range(3)])
    knots_identity = [(0, 0), (255, 255)] * 4
    knots_mixed = [(10, 20), (10, 99), (255, 255), (0, 200), (128, 40), (255, 255), (0, 0), (255, 255),
                   (3, 3), (200, 180), (200, 10), (254, 250), (255, 255)]
    return [
        make("simple, 8 bits, grey", rng, parts=1, grey=1, strips=[0, 0], simple=1),
        make("simple, 8 bits, three parts", rng, strips=[0, 0], simple=1),
        make("simple, 10 bits, grey: curve[4v] / 4", rng, bits=10, parts=1, grey=1, strips=[0, 0], simple=1,
             colour=simple10),
        make("simple, 10 bits, three parts and an extra plane", rng, bits=10, extra=1, strips=[0, 0], simple=1,
             colour=simple10),
        make("simple, a padded plane", rng, parts=1, grey=1, width=37, align=4, strips=[0, 0], simple=1),
        make("tiles 4 x 3, colour", rng, strips=[4, 3], tiles=tile_curves(rng, 4, 3, 256), alpha=0.65),
        make("tiles 3 x 2, colour, alpha 0", rng, width=41, lines=31, strips=[3, 2], tiles=tile_curves(rng, 3, 2, 256),
             alpha=0.0),
        make("tiles 2 x 2, colour, alpha 1", rng, strips=[2, 2], tiles=tile_curves(rng, 2, 2, 256), alpha=1.0),
        make("tiles 3 x 3, grey", rng, parts=1, grey=1, strips=[3, 3], tiles=tile_curves(rng, 3, 3, 256)),
        make("tiles 2 x 4, 10 bits", rng, bits=10, strips=[2, 4], tiles=tile_curves(rng, 2, 4, n10, top=1023),
             colour=identity_curves(n10, rng)),
        make("tiles, colour with a mask and an extra plane", rng, mask=1, extra=1, strips=[2, 2],
             tiles=tile_curves(rng, 2, 2, 256)),
        make("tiles, grey with padded planes and an extra plane", rng, parts=1, grey=1, extra=1, width=37, align=4,
             strips=[3, 2], tiles=tile_curves(rng, 3, 2, 256)),
        make("tiles, colour with padded planes", rng, width=37, align=4, strips=[2, 3], tiles=tile_curves(rng, 2, 3, 256)),
        make("one tile: the whole-row path", rng, strips=[1, 1], tiles=tile_curves(rng, 1, 1, 256)),
        make("knots (0, 0), (255, 255): identity tiles", rng, strips=[2, 2], knots=knots_identity,
             colour=identity_curves(256, rng, bend=False)),
        make("knot runs with repeats and bends", rng, strips=[2, 2], knots=knots_mixed),
        make("a zero grid: the colour curves alone", rng, strips=[0, 3], tiles=tile_curves(rng, 1, 1, 256)),
        make("no tile field: the colour curves alone, grey", rng, parts=1, grey=1, strips=[2, 2]),
    ]


def main():
    opcases.write(sys.argv[1], cases())


if __name__ == "__main__":
    main()
