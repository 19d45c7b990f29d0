#!/usr/bin/env python3
"""NumPy model of inklimit: each pixel's image components summed are held to limit percent
of one component's full value g; the excess leaves the colour components in equal shares,
a component that reaches zero dropping out, K (component 3 of four or more) never shared.

Usage: inklimit_model.py CASEFILE

Each case gives "parts" (image, mask), "bits", "width", "lines", "space" and "limit" (-1:
none), "in" the scanline-interleaved lines (planes back to back, 16 bits little-endian, 32
bits little-endian floats) and "out" what inklimit makes of them. Values are kept as
single-precision floats and worked on in double precision, pixel by pixel.
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402

F = np.float32


def limit_pixel(x, n, L, g, k_alone_ok):
    y = [F(v) for v in x]
    has_k = n >= 4
    if has_k and float(x[3]) >= L and k_alone_ok:
        y[3] = F(L)
        for c in range(n):
            if c != 3 and x[c] > 0:
                y[c] = F(0)
        return y
    dropped = 1 if has_k else 0
    smallest, total = g, 0.0
    for c in range(n):
        if y[c] <= 0:
            y[c] = F(0)
            if not (has_k and c == 3):
                dropped += 1
        elif float(y[c]) > g:
            y[c] = F(g)
        else:
            smallest = min(smallest, float(y[c]))
        total += float(y[c])
    if total > L:
        excess = total - L
        while excess > 1e-9:
            assert dropped < n
            sharing = n - dropped
            if excess <= smallest * sharing:
                share = excess / sharing
                for c in range(n):
                    if (has_k and c == 3) or y[c] <= 0:
                        continue
                    y[c] = F(float(y[c]) - share)
                    excess -= share
                break
            a, smallest = smallest, g
            for c in range(n):
                if (has_k and c == 3) or y[c] <= 0:
                    continue
                if float(y[c]) <= a:
                    y[c] = F(0)
                    dropped += 1
                else:
                    y[c] = F(float(y[c]) - a)
                    smallest = min(smallest, float(y[c]))
                excess -= a
    for c in range(n):
        if x[c] < 0:
            y[c] = F(x[c])
    return y


def model(planes, n, bits, limit):
    g = {8: 255.0, 16: 65535.0, 32: 1.0}[bits]
    if limit < 0:
        limit = 100 * (n + 1)
    L = g * limit * 0.01
    lines, width = planes[0].shape
    out = [p.astype(F).copy() for p in planes]
    if bits == 32 and math.trunc(L) == n:
        for k in range(n):
            out[k] = np.minimum(out[k], F(1.0))
        return out
    k_alone_ok = math.trunc(L) <= 100 if bits == 32 else limit <= 100
    for r in range(lines):
        for x in range(width):
            y = limit_pixel([F(planes[k][r, x]) for k in range(n)], n, L, g, k_alone_ok)
            for k in range(n):
                out[k][r, x] = y[k]
    return out


def lay_out(planes, bits):
    dtype = {8: "u1", 16: "<u2", 32: "<f4"}[bits]
    rows = []
    for r in range(planes[0].shape[0]):
        for p in planes:
            v = p[r]
            if bits != 32:
                v = np.trunc(v)
            rows.append(np.asarray(v).astype(dtype).tobytes())
    return b"".join(rows)


def main():
    rng = np.random.default_rng(107)
    cases = []

    def add(name, n, bits, limit, width=23, lines=4, mask=0, planes=None):
        space = "cmykLinear" if n == 4 else "rgbLinear"
        if planes is None:
            if bits == 32:
                # Mostly within 0 to 1, some above and below.
                planes = [rng.uniform(-0.1, 1.2, size=(lines, width)).astype(F) for _ in range(n)]
            else:
                top = (1 << bits) - 1
                planes = [rng.integers(0, top + 1, size=(lines, width)) for _ in range(n)]
            masks = [rng.integers(0, 256 if bits == 8 else 65536, size=(lines, width)) for _ in range(mask)]
        else:
            lines, width = planes[0].shape
            masks = []
        out = model(planes, n, bits, limit)
        c = opcases.Case(name=name, parts=[n, mask], bits=bits, width=width, lines=lines, space=space, limit=limit)
        if bits == 32:
            masks = [m.astype(F) for m in masks]
        c.data["in"] = lay_out(list(planes) + masks, bits)
        c.data["out"] = lay_out(out + masks, bits)
        cases.append(c)

    for bits in (8, 16, 32):
        for n in (3, 4):
            for limit in (60, 100, 180, 260, 300):
                add(f"{bits} bits {n} components limit {limit}", n, bits, limit)
    add("8 bits cmyk with a mask, limit 200", 4, 8, 200, mask=1)
    add("16 bits rgb with a mask, limit 150", 3, 16, 150, mask=1)
    add("32 bits cmyk limit 400", 4, 32, 400)
    add("8 bits cmyk no limit", 4, 8, -1)
    add("16 bits rgb no limit", 3, 16, -1)
    opcases.write(sys.argv[1], cases)


if __name__ == "__main__":
    main()
