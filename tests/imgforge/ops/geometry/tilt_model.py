#!/usr/bin/env python3
"""Model of the one-step rotation "tilt", run by tilt_test.cpp.

Usage: tilt_model.py CASES OUT. Each case (tests/support/opcases.py) gives the input
("in": rows as the engine lays them out, no line padding), its size "w" x "h", "depth",
"interleave" (0 scanline, 1 pixel), "image", "mask" (0 or 1) and "extra" part counts, the
"angle" in degrees, the "kernel" (bilinear, nn, avg, keepblack, togray), "nomask" and the
"background" values (an empty list when none is given). The model writes the case back
with "out_w", "out_h" and "out", the rows tilt makes.

It follows the rules as they are written: fixed-point coordinate tables in N-ths of a
pixel (N = 8 interpolating, 2 otherwise) built with products truncated toward zero, the
bilinear corner tables whose largest corner takes what the other three leave, edge rows
and columns standing in for row and column -1 and H or W, and the mask rules.
"""
import math
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[4] / "tests" / "support"))
import opcases  # noqa: E402

DEGREE = 0.017453292519943295


def unpack(rows, w, h, depths, interleave):
    """Samples as an array [part][row][column]; depths per part (pixel interleave: one)."""
    parts = len(depths)
    bits = "".join(format(b, "08b") for b in rows)
    out = np.zeros((parts, h, w), dtype=np.int64)
    at = 0
    for r in range(h):
        if interleave == 1:
            d = depths[0]
            for c in range(w):
                for p in range(parts):
                    out[p, r, c] = int(bits[at:at + d], 2)
                    at += d
            at += -at % 8
        else:
            for p in range(parts):
                d = depths[p]
                for c in range(w):
                    out[p, r, c] = int(bits[at:at + d], 2)
                    at += d
                at += -at % 8
    return out


def pack(samples, depths, interleave):
    parts, h, w = samples.shape
    rows = bytearray()
    for r in range(h):
        if interleave == 1:
            d = depths[0]
            bits = []
            for c in range(w):
                for p in range(parts):
                    bits.append(format(int(samples[p, r, c]), "0%db" % d))
            s = "".join(bits)
            s += "0" * (-len(s) % 8)
            rows += bytes(int(s[i:i + 8], 2) for i in range(0, len(s), 8))
        else:
            for p in range(parts):
                d = depths[p]
                s = "".join(format(int(v), "0%db" % d) for v in samples[p, r])
                s += "0" * (-len(s) % 8)
                rows += bytes(int(s[i:i + 8], 2) for i in range(0, len(s), 8))
    return bytes(rows)


def weight_tables():
    t = np.zeros((8, 8, 4, 256), dtype=np.int64)
    for k in range(8):
        for l in range(8):
            fy, fx = k / 8, l / 8
            weights = [(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy]
            if fx <= 0.5 and fy <= 0.5:
                big = 0
            elif fx > 0.5 and fy <= 0.5:
                big = 1
            elif fx <= 0.5:
                big = 2
            else:
                big = 3
            for v in range(256):
                for q in range(4):
                    if q != big:
                        t[k, l, q, v] = math.trunc(weights[q] * v)
                t[k, l, big, v] = v - sum(t[k, l, q, v] for q in range(4) if q != big)
    return t


def model(case):
    w, h = case.number("w"), case.number("h")
    depth, interleave = case.number("depth"), case.number("interleave")
    image, mask, extra = case.number("image"), case.number("mask"), case.number("extra")
    kernel = case["kernel"]
    background = case.numbers("background") if case["background"] != "" else []
    theta = float(case["angle"]) * DEGREE
    parts = image + mask + extra
    in_depths = [depth] * parts if interleave == 1 else [depth] * image + [8] * (mask + extra)
    src = unpack(case.data["in"], w, h, in_depths, interleave)

    binary = kernel in ("avg", "keepblack", "togray")
    added = not case.number("nomask") and not background and not binary
    out_mask = added or mask == 1
    out_depth = 8 if kernel == "togray" else depth
    mask_depth = out_depth if interleave == 1 else 8
    N = 2 if kernel in ("nn", "avg", "keepblack") else 8

    W = math.trunc(abs(math.cos(theta)) * w + abs(math.sin(theta)) * h)
    H = math.trunc(abs(math.sin(theta)) * w + abs(math.cos(theta)) * h)
    c, s = math.cos(theta), math.sin(theta)
    rowA = [math.trunc((N * h) // 2 + c * (N * (i - H // 2))) for i in range(H)]
    rowB = [math.trunc(-s * (N * (i - H // 2))) for i in range(H)]
    colX = [math.trunc((N * w) // 2 + c * (N * (j - W // 2))) for j in range(W)]
    colS = [math.trunc(-s * (N * (j - W // 2))) for j in range(W)]
    tables = weight_tables() if kernel == "bilinear" else None

    def bg(k):
        if not background:
            return 0
        if kernel == "togray" and interleave == 0:
            return background[0]
        return background[min(k, len(background) - 1)]

    def at(p, y, x):  # rows -1 and h, columns -1 and w are the edges
        return int(src[p, min(max(y, 0), h - 1), min(max(x, 0), w - 1)])

    out_parts = image + (1 if out_mask else 0) + extra
    out = np.zeros((out_parts, H, W), dtype=np.int64)
    for i in range(H):
        for j in range(W):
            x, y = colX[j] + rowB[i], rowA[i] - colS[j]
            if N == 8:
                px, py = x >> 3, y >> 3
            else:
                px, py = (x + 1) >> 1, (y + 1) >> 1
            inside = 0 <= px < w and 0 <= py < h
            x0, y0 = x >> 3, y >> 3
            near = not (x0 < -1 or y0 < -1 or x0 >= w or y0 >= h)
            for k in range(out_parts):
                if k < image:
                    if kernel == "bilinear":
                        if near:
                            t = tables[y & 7, x & 7]
                            v = (t[0, at(k, y0, x0)] + t[1, at(k, y0, x0 + 1)] +
                                 t[2, at(k, y0 + 1, x0)] + t[3, at(k, y0 + 1, x0 + 1)])
                        else:
                            v = bg(k)
                    elif kernel == "nn":
                        v = at(k, py, px) if inside else bg(k)
                    elif kernel in ("avg", "keepblack"):
                        if inside:
                            n = (at(k, py, px) + at(k, py, px + 1) + at(k, py + 1, px) +
                                 at(k, py + 1, px + 1))
                            v = int(n >= 3) if kernel == "avg" else int(n == 4)
                        else:
                            v = bg(0)
                    else:
                        if near:
                            fx, fy = (x & 7) / 7, (y & 7) / 7
                            v = math.trunc(255 * ((1 - fx) * (1 - fy) * at(k, y0, x0) +
                                                  fx * (1 - fy) * at(k, y0, x0 + 1) +
                                                  (1 - fx) * fy * at(k, y0 + 1, x0) +
                                                  fx * fy * at(k, y0 + 1, x0 + 1)))
                        else:
                            v = bg(k)
                elif out_mask and k == image:
                    full = (1 << mask_depth) - 1
                    if kernel in ("avg", "keepblack"):
                        v = at(image, py, px) if inside else bg(0)
                    elif added:
                        v = (at(image, py, px) if mask else full) if inside else 0
                    else:
                        v = at(image, py, px) if inside else full
                else:
                    e = k - image - (1 if out_mask else 0)
                    p = image + mask + e
                    if inside:
                        v = at(p, py, px)
                    else:
                        v = bg(0) if kernel in ("avg", "keepblack") else 0
                out[k, i, j] = v
    depths = [out_depth] * image + ([mask_depth] if out_mask else []) + [mask_depth] * extra
    case["out_w"], case["out_h"] = W, H
    case.data["out"] = pack(out, depths, interleave)
    return case


def main():
    cases = [model(c) for c in opcases.read(sys.argv[1])]
    opcases.write(sys.argv[2], cases)


if __name__ == "__main__":
    main()
