#!/usr/bin/env python3
"""NumPy model of degif: a mapped image back to continuous tone by a guarded 3 x 3 mean.

Usage: degif_model.py CASEFILE

Each case gives the width and lines, the map ("values", three channels a row), the
transparent index ("transparency", -1 for none), the input's mask and extra parts (8 bits
each) and its interleave (0 scanline, 1 pixel). "in" holds the lines as the engine lays
them without alignment; "out" what degif must make of them; "limits" the near, step and
busy limits of the three channels, as the statistics give them.

The model follows the operation's description step by step: the colour table of 256
slots, the grey and colour lists (black skipped), the weighted spacing histograms, the
limits; then per pixel the range of each channel, the quiet, even and busy cases, the edge
marks, the close flags and the weighted mean.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def spacing(values):
    """(weighted, largest) spacing of sorted values, each at least 32."""
    bins = np.zeros(256, dtype=np.int64)
    prev = 0
    for v in sorted(values):
        bins[v - prev] += 1
        prev = v
    weights = bins * np.arange(256)
    top = weights.max()
    best = 255 if top == 0 else max(k for k in range(256) if weights[k] == top)
    positive = [k for k in range(256) if weights[k] > 0]
    largest = max(positive) if positive else 0
    return max(best, 32), max(largest, 32)


def limits(table, entries):
    grey, colour = [], []
    for e in table:
        if e[0] == 0 and e[1] == 0 and e[2] == 0:
            continue
        (grey if e[0] == e[1] == e[2] else colour).append(e)
    gw, gl = spacing([e[0] for e in grey])
    near, step = [], []
    for c in range(3):
        cw, cl = spacing([e[c] for e in colour])
        if len(grey) == entries:
            near.append(gl)
            step.append(gw)
        else:
            near.append(cl)
            step.append(cw)
    return near, step, [2 * n for n in near]


def filtered(table, lim, n):
    """n: the nine indices, row-major; returns the three channel values."""
    near, step, busy = lim
    v = [[int(table[i][c]) for i in n] for c in range(3)]
    upper, lower = [0] * 3, [0] * 3
    mode, weight = None, None
    for c in range(3):
        x = v[c][4]
        rng = max(v[c]) - min(v[c])
        if rng < busy[c]:
            upper[c] = lower[c] = near[c]
            mode, weight = "smooth", 4
        elif rng == busy[c]:
            upper[c] = lower[c] = step[c]
            mode, weight = "edge", 2
        else:
            mode, weight = "edge", 2
            ul, up, ur, left, right, dl, down, dr = (v[c][k] for k in (0, 1, 2, 3, 5, 6, 7, 8))
            below = not_below = False
            for holds, other in ((ul == x and ur == x, up), (ul == x and dl == x, left),
                                 (ur == x and dr == x, right), (dl == x and dr == x, down)):
                if holds:
                    if x < other:
                        below = True
                    else:
                        not_below = True
            if not below and not not_below:
                below = not_below = True
            upper[c] = step[c] if below else 0
            lower[c] = step[c] if not_below else 0
    total = [weight * v[c][4] for c in range(3)]
    count = [weight] * 3
    for k in range(9):
        if k == 4:
            continue
        if mode == "smooth":
            close = sum(1 for c in range(3) if abs(v[c][k] - v[c][4]) <= step[c])
            if close >= 2:
                for c in range(3):
                    total[c] += v[c][k]
                    count[c] += 1
                continue
        for c in range(3):
            d = v[c][k] - v[c][4]
            if (d >= 0 and d <= upper[c]) or (d < 0 and -d <= lower[c]):
                total[c] += v[c][k]
                count[c] += 1
    return [int(total[c] / count[c] + 0.5) for c in range(3)]


def degif(c, idx, others):
    """idx: lines x width indices; others: list of lines x width planes (mask, extra)."""
    lines, width = idx.shape
    values = np.array(c["values"]).reshape(-1, 3)
    table = np.zeros((256, 3), dtype=np.int64)
    table[:len(values)] = values & 0xFF
    lim = limits(table, len(values))
    c["limits"] = lim[0] + lim[1] + lim[2]
    rgb = np.zeros((lines, width, 3), dtype=np.int64)
    for y in range(lines):
        for x in range(width):
            i = idx[y, x]
            rgb[y, x] = table[i]
            if y < 2 or y == lines - 1 or x == 0 or x == width - 1:
                continue
            n = [idx[y + dy, x + dx] for dy in (-1, 0, 1) for dx in (-1, 0, 1)]
            rgb[y, x] = filtered(table, lim, n)
    planes = [rgb[:, :, k] for k in range(3)]
    if c["transparency"] >= 0 and c["mask"] == 0:
        planes.append(np.where(idx == c["transparency"], 0, 255))
    planes += others
    return planes


def lay_out(planes, pixel):
    lines = planes[0].shape[0]
    rows = []
    for y in range(lines):
        if pixel:
            rows.append(np.stack([p[y] for p in planes], axis=1).astype(np.uint8).tobytes())
        else:
            rows.extend(p[y].astype(np.uint8).tobytes() for p in planes)
    return b"".join(rows)


def main():
    rng = np.random.default_rng(180)
    cases = []

    def add(name, values, width, lines, transparency=-1, mask=0, extra=0, interleave=0, image=None):
        c = opcases.Case(name=name, width=width, lines=lines, values=[int(v) for v in np.ravel(values)],
                         transparency=transparency, mask=mask, extra=extra, interleave=interleave)
        entries = len(values)
        if image is None:
            # A dithered gradient: each pixel picks one of the entries near its place.
            ramp = (np.arange(width)[None, :] * entries // max(width, 1) + rng.integers(-2, 3, size=(lines, width)))
            image = np.clip(ramp, 0, entries - 1)
        others = [rng.integers(0, 256, size=(lines, width)) for _ in range(mask + extra)]
        c.data["in"] = lay_out([image] + others, interleave)
        c.data["out"] = lay_out(degif(c.fields, image, others), interleave)
        c["limits"] = c.fields["limits"]
        cases.append(c)

    grey51 = [[v, v, v] for v in range(0, 256, 51)]
    add("grey steps of 51 with black", grey51, 23, 9)
    add("grey steps of 51 without black", grey51[1:], 23, 9)
    grey_fine = [[v, v, v] for v in range(8, 256, 16)]
    add("grey steps of 16", grey_fine, 31, 8)
    ramp = [[r * 36, g * 36, b * 85] for r in range(8) for g in range(8) for b in range(4)]
    add("a 3-3-2 colour map", ramp, 37, 10)
    add("sixteen random colours", rng.integers(0, 256, size=(16, 3)), 29, 9)
    near = [[100 + k, 90 + 2 * k, 80 + 3 * k] for k in range(12)]
    add("close colours, all quiet", near, 25, 8)
    add("transparency, one plane", ramp, 21, 7, transparency=5)
    add("transparency, pixel interleave with an extra part", ramp, 21, 7, transparency=9, extra=1, interleave=1)
    add("a mask plane", ramp, 19, 6, mask=1)
    add("pixel interleave with a mask", ramp, 19, 6, mask=1, interleave=1)
    add("two pixels wide", ramp, 2, 6)
    add("three lines", ramp, 17, 3)
    # Lines of several of the kernel's blocks of 64, the last over the one before.
    add("a 3-3-2 colour map on wide lines", ramp, 203, 6)
    add("sixteen random colours, pixel interleave with an extra part on wide lines", rng.integers(0, 256, size=(16, 3)),
        131, 5, extra=1, interleave=1)
    opcases.write(sys.argv[1], cases)


if __name__ == "__main__":
    main()
