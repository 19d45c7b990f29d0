#!/usr/bin/env python3
"""NumPy model of the JPEG quality estimator: RGB converted to Y, B - Y and R - Y (only Y
with "fast"), chroma halved by 2 x 2 means when subsampled, the range of every 8 x 8 block
(np.ptp) counted per part, activity = round(mean of 256 - range); the ratio read from the
stand-in tables (jpgestimator_tables.py, the tables' own generator) by the weighing of the
parts; the text the operation prints.

Usage: jpgestimator_model.py CASEFILE

Each case gives parts, width, lines, photometry (engine colour code), args (flags among
fast, subsampling, chrominance), visual (0 for none), compression ("" for none); the coding
the model took (coded_fast, coded_subsampled, rgb, luma_chroma); "samples" holds the rows
as uint8 [line][part][pixel]; activities (4), ratio (%.17g at the asked quality) and
"text" (what is printed).
"""
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "support"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "imgforge", "toolkit", "analysis"))
import jpgestimator_tables as jt  # noqa: E402
import opcases  # noqa: E402

L = np.array(jt.table(jt.L_ROWS, 100))
C = np.array(jt.table(jt.C_ROWS, 40))
RGB, CIELAB, YCBCR, CMYK = 2, 4, 15, 6


def rounded(v):
    return np.trunc(v + 0.5).astype(np.int64)


def lum(q, a):
    return float(L[min(max(q, 10), 100) - 10][min(max(a - 140, 0), 99)])


def chrom(q, a):
    return float(C[min(max(q, 10), 100) - 10][min(max(a - 220, 0), 39)])


def block_ranges(plane, blocks):
    """plane: 8 rows; the range of each of the first blocks 8 x 8 blocks."""
    b = plane[:, : 8 * blocks].reshape(8, blocks, 8)
    return (b.max(axis=(0, 2)) - b.min(axis=(0, 2))).astype(int)


def activities(s, coding):
    """s: [line][part][pixel] ints; the activities after every complete block row."""
    lines, parts, p = s.shape
    m = coding["image_parts"]
    h = 16 if coding["subsampled"] else 8
    x = p // h
    hist = [np.zeros(256, np.int64) for _ in range(4)]
    for top in range(0, lines - h + 1, h):
        rows = s[top:top + h].astype(np.int64).copy()
        if coding["rgb"] and parts >= 3:
            r, g, b = (rows[:, k].astype(np.float64) for k in range(3))
            rows[:, 0] = rounded(0.3 * r + 0.586 * g + 0.114 * b)
            if not coding["fast"]:
                rows[:, 1] = rounded(0.886 * b - 0.586 * g - 0.3 * r) & 0xFF
                rows[:, 2] = rounded(0.7 * r - 0.586 * g - 0.114 * b) & 0xFF
        if not coding["subsampled"]:
            for k in range(1 if coding["fast"] else min(m, 4)):
                hist[k] += np.bincount(block_ranges(rows[:, k], x), minlength=256)
        else:
            for k in (1, 2):
                q = rows[:, k, : 16 * x]
                rows[:8, k, : 8 * x] = (q[0::2, 0::2] + q[0::2, 1::2] + q[1::2, 0::2] + q[1::2, 1::2] + 2) // 4
            hist[0] += np.bincount(block_ranges(rows[:8, 0], 2 * x), minlength=256)
            hist[0] += np.bincount(block_ranges(rows[8:, 0], 2 * x), minlength=256)
            for k in (1, 2):
                hist[k] += np.bincount(block_ranges(rows[:8, k], x), minlength=256)
    out = []
    for k in range(4):
        n = hist[k].sum()
        out.append(int(rounded(float((hist[k] * (256 - np.arange(256))).sum()) / n)) if n > 0 and k < m else 0)
    return out, lines >= h


def ratio(coding, a, q):
    q = min(max(q, 10), 100)
    ry = lum(q, a[0]) / 6.0
    if coding["image_parts"] == 1:
        return chrom(q, a[0]) / 3.0 if coding["chrominance"] else ry
    if coding["image_parts"] == 4:
        return 4.0 / (1.0 / ry + 6.0 / lum(q, a[1]) + 6.0 / lum(q, a[2]) + 6.0 / lum(q, a[3]))
    if coding["luma_chroma"] and not coding["fast"]:
        c1, c2 = 3.0 / chrom(q, a[1]), 3.0 / chrom(q, a[2])
        return 6.0 / (4.0 / ry + c1 + c2) if coding["subsampled"] else 3.0 / (1.0 / ry + c1 + c2)
    return ry * (2.3125 + 0.00375 * q) if coding["subsampled"] else ry * (1.6875 + 0.00625 * q)


def case(name, s, photometry, args=(), visual=0, compression=None):
    lines, parts, width = s.shape
    coding = {
        "image_parts": parts,
        "fast": "fast" in args,
        "subsampled": "subsampling" in args and "fast" not in args and parts >= 3,
        "chrominance": "chrominance" in args,
        "rgb": photometry == RGB and parts >= 3,
        "luma_chroma": photometry in (RGB, 9, YCBCR, 115),
    }
    a, answered = activities(s, coding)
    q = visual if visual else 10
    if not answered:
        text = ""
    elif compression is not None:
        dist = [abs(float(np.float32(ratio(coding, a, k))) - compression) for k in range(10, 101)]
        text = "Visual Quality Factor: %d\n" % (10 + int(np.argmin(dist)))
    else:
        text = "Estimated Compression Ratio: %.1f\n" % ratio(coding, a, q)
    c = opcases.Case(name=name, parts=parts, width=width, lines=lines, photometry=photometry, args=list(args),
                     visual=visual, compression="" if compression is None else repr(compression),
                     coded_fast=int(coding["fast"]), coded_subsampled=int(coding["subsampled"]),
                     rgb=int(coding["rgb"]), luma_chroma=int(coding["luma_chroma"]),
                     activities=a, ratio="%.17g" % ratio(coding, a, q))
    c.data["samples"] = s.astype(np.uint8).tobytes()
    c.data["text"] = text.encode()
    return c


def page(rng, lines, parts, width, smooth):
    """Blocks of flat colour with noise of varying strength: activities across the tables."""
    base = rng.integers(0, 256, size=(lines // 8 + 1, parts, width // 8 + 1)).repeat(8, 0).repeat(8, 2)
    noise = rng.normal(0, smooth, size=(lines, parts, width))
    return np.clip(base[:lines, :, :width] + noise, 0, 255).astype(int)


def main():
    rng = np.random.default_rng(211)
    made = []
    grey = np.full((16, 1, 24), 128)
    made.append(case("uniform grey", grey, 1, visual=75))
    made.append(case("uniform grey, compression 15", grey, 1, compression=15.0))
    made.append(case("uniform grey, no visual", grey, 1))
    made.append(case("fewer than 8 lines", grey[:7], 1, visual=75))
    made.append(case("grey blocks", page(rng, 27, 1, 45, 6), 1, visual=50))
    made.append(case("grey, chrominance", page(rng, 24, 1, 40, 3), 1, ["chrominance"], visual=90))
    made.append(case("grey, subsampling ignored", page(rng, 20, 1, 45, 8), 1, ["subsampling"], visual=40))
    rgb = page(rng, 40, 3, 67, 10)
    made.append(case("RGB", rgb, RGB, visual=75))
    made.append(case("RGB subsampled", rgb, RGB, ["subsampling"], visual=50))
    made.append(case("RGB fast", rgb, RGB, ["fast"], visual=30))
    made.append(case("RGB fast, subsampling without effect", rgb, RGB, ["fast", "subsampling"], visual=30))
    made.append(case("RGB, compression 8", rgb, RGB, compression=8.0))
    made.append(case("YCbCr subsampled", page(rng, 33, 3, 50, 4), YCBCR, ["subsampling"], visual=60))
    made.append(case("CIELAB", page(rng, 24, 3, 30, 2), CIELAB, visual=85))
    cmyk = page(rng, 16, 4, 35, 5)
    made.append(case("CMYK", cmyk, CMYK, visual=75))
    made.append(case("CMYK fast", cmyk, CMYK, ["fast"], visual=75))
    opcases.write(sys.argv[1], made)


if __name__ == "__main__":
    main()
