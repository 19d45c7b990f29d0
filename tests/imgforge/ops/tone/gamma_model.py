#!/usr/bin/env python3
"""NumPy models of gamma (power-law tables of 8 and 16 bits, 64 knots interpolated for
32-bit floats) and shifter (a constant added, held within the sample range).

Usage: gamma_model.py CASEFILE

Each case gives the operation ("gamma" or "shifter"), depth, parts, width, lines and its
values ("gamma" exponents or "levels"); "in" holds the scanline-interleaved lines without
alignment, "out" what the operation must make of them.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def gamma_table(g, bits):
    m = float((1 << bits) - 1)
    k = np.arange(1 << bits, dtype=np.float64)
    src = k if g > 0 else m - k
    return np.trunc(src ** abs(g) * (m / m ** abs(g)) + 0.5).astype(np.int64)


def gamma_float(g, v):
    x = np.arange(64) / 63.0
    y = x ** abs(g) if g > 0 else ((63 - np.arange(64)) / 63.0) ** abs(g)
    i = np.clip(np.searchsorted(x, v, side="right") - 1, 0, 62)
    return (y[i] + (v - x[i]) * (y[i + 1] - y[i]) / (x[i + 1] - x[i])).astype(np.float32)


def pack(plane, depth):
    if depth == 32:
        return plane.astype("<f4").tobytes()
    if depth == 16:
        return plane.astype("<u2").tobytes()
    if depth == 8:
        return plane.astype(np.uint8).tobytes()
    out = np.zeros((len(plane) * depth + 7) // 8, dtype=np.uint8)
    for i, v in enumerate(plane):
        bit = i * depth
        out[bit // 8] |= (int(v) << (8 - depth - bit % 8)) & 0xFF
    return out.tobytes()


def make(name, rng, op, depth, parts, width, lines, values, ramp=False):
    c = opcases.Case(name=name, op=op, depth=depth, parts=parts, width=width, lines=lines, values=values)
    if depth == 32:
        img = rng.random((lines, parts, width)).astype(np.float32)
    else:
        img = rng.integers(0, 1 << depth, (lines, parts, width))
    if ramp:
        img[:, :, :] = np.arange(width)[None, None, :] % (1 << depth)
    out = img.copy()
    for p in range(parts):
        v = values[min(p, len(values) - 1)]
        if op == "gamma":
            out[:, p] = gamma_float(v, img[:, p].astype(np.float64)) if depth == 32 else gamma_table(v, depth)[img[:, p]]
        else:
            out[:, p] = np.clip(img[:, p] + v, 0, (1 << depth) - 1)
    for key, a in (("in", img), ("out", out)):
        c.data[key] = b"".join(pack(a[y, p], depth) for y in range(lines) for p in range(parts))
    return c


def cases():
    rng = np.random.default_rng(23103)
    return [
        make("gamma 1 leaves the ramp", rng, "gamma", 8, 1, 256, 1, [1.0], ramp=True),
        make("gamma 2 on a ramp", rng, "gamma", 8, 1, 256, 1, [2.0], ramp=True),
        make("gamma -1 inverts", rng, "gamma", 8, 1, 256, 1, [-1.0], ramp=True),
        make("gamma 1 and 2 on three parts", rng, "gamma", 8, 3, 41, 5, [1.0, 2.0]),
        make("gamma 0.45 on 16 bits", rng, "gamma", 16, 2, 37, 4, [0.45, 2.2]),
        make("gamma on 32-bit floats", rng, "gamma", 32, 2, 29, 3, [2.0, -0.5]),
        make("shift 10", rng, "shifter", 8, 1, 256, 1, [10], ramp=True),
        make("shift -300", rng, "shifter", 8, 1, 64, 3, [-300]),
        make("shift 1 on 1 bit", rng, "shifter", 1, 1, 37, 3, [1]),
        make("shift 5 and -5 on three parts", rng, "shifter", 8, 3, 33, 4, [5, -5]),
        make("shift on 16 bits", rng, "shifter", 16, 1, 40, 3, [30000]),
        make("shift on 4 bits", rng, "shifter", 4, 2, 31, 3, [-3, 7]),
    ]


def main():
    opcases.write(sys.argv[1], cases())


if __name__ == "__main__":
    main()
