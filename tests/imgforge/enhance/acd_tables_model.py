#!/usr/bin/python3
"""The currency detector's geometric lookup tables computed with 50 significant digits
(mpmath), from their definitions: ring and rotated-grid positions in the 72 x 72 patch,
half chords, dot-tracing step offsets, the neighbour pairs and the cosine and sine tables.

acd_tables_model.py OUT WIDTH   writes one case (tests/support/opcases.py): int32 blocks,
                                and the cosines and sines as float64, host order."""
import os
import sys

import mpmath
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import opcases  # noqa: E402

mpmath.mp.dps = 50
PI = mpmath.pi


def rounded(v):
    """Nearest integer, halves away from zero."""
    v = mpmath.mpf(v)
    r = int(mpmath.floor(abs(v) + mpmath.mpf(1) / 2))
    return r if v >= 0 else -r


def ints(values):
    return np.array(values, dtype=np.int32).tobytes()


def tables(width):
    ring = []
    for radius in (16, 25, 25):
        for k in range(64):
            a = -2 * PI * k / 64
            ring.append(rounded(36 + radius * mpmath.cos(a)) + 72 * rounded(36 + radius * mpmath.sin(a)))
    grid = [[0] * 384 for _ in range(4)]
    for s, (n, d) in enumerate(((4, 16), (8, 8), (16, 4))):
        e = mpmath.mpf(d * (n - 1)) / 2
        for j in range(128):
            a = 2 * PI * j / 128
            c, sn = mpmath.cos(a), mpmath.sin(a)
            grid[0][128 * s + j] = rounded((36 - e * (c + sn)) * 64)
            grid[1][128 * s + j] = rounded((36 - e * (c - sn)) * 64)
            grid[2][128 * s + j] = rounded(d * c * 64)
            grid[3][128 * s + j] = rounded(d * sn * 64)

    def chords(entries, centre, r):
        t = [0] * entries
        for dy in range(-r, r + 1):
            t[centre + dy] = rounded(mpmath.sqrt(r * r - dy * dy))
        return t

    pairs = []
    for i in range(64):
        a = 2 * PI * i / 128
        for h in (2, 3, 4):
            p = (rounded(h * mpmath.cos(a)), rounded(h * mpmath.sin(a)))
            if p not in pairs:
                pairs.append(p)
    pairs += [(-dx, -dy) for dx, dy in list(pairs) if dy != 0]

    steps_x = [-1, 0, 1, 1, 1, -2, -2, -1, 0, 1, 2, 2, 2, 2, 2]
    steps_y = [1, 1, 1, 0, -1, 1, 2, 2, 2, 2, 2, 0, 2, -2, -2]
    pitch = 4 * (width // 8)
    cos = [float(mpmath.cos(2 * PI * j / 128)) for j in range(128)]
    sin = [float(mpmath.sin(2 * PI * j / 128)) for j in range(128)]
    return opcases.Case(name=f"tables for width {width}", width=width, pairs=len(pairs), data={
        "ring_offsets": ints(ring),
        "grid_tables": ints(grid[0] + grid[1] + grid[2] + grid[3]),
        "half_chords_30": ints(chords(72, 36, 30)),
        "half_chords_31": ints(chords(72, 36, 31)),
        "half_chords_33": ints(chords(72, 36, 33)),
        "half_chords_9": ints(chords(24, 12, 9)),
        "dot_step_offsets": ints([x + y * pitch for x, y in zip(steps_x, steps_y)]),
        "dot_neighbour_offsets": ints([v for p in pairs for v in p]),
        "cos_table": np.array(cos, dtype=np.float64).tobytes(),
        "sin_table": np.array(sin, dtype=np.float64).tobytes(),
    })


def main():
    opcases.write(sys.argv[1], [tables(int(sys.argv[2]))])


if __name__ == "__main__":
    main()
