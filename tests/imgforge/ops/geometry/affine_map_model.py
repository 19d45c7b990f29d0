#!/usr/bin/env python3
"""Model of the direct transforms "affine2d" and "affine3d", run by affine_map_test.cpp.

Usage: affine_map_model.py CASES OUT. Each case (tests/support/opcases.py) gives the input
"in" (scanline interleave: each channel's line in turn, no padding), its size "w" x "h"
and "channels", the operation "op" (affine2d or affine3d) and its arguments as the
operation takes them: "angle" (2-D), "xangle", "yangle", "zangle", "order" (3-D), "scale"
(two values), "coeffs", "offset" (row, column), "dimension" (height, width), "bgcolor",
"interpolate", "eight" and "kernel"; a list left empty was not given. The model writes
the case back with "out_w", "out_h" and "out".

It is the back-mapping as the rules state it: angles in radians with pi as 3.14159, the
matrix from the rotations (R3 R2 R1) and the scales, the output box of the forward-mapped
corners, the plane normal, the inverse by the adjugate or by cofactors, nearest sampling
by truncation, and the distance-weighted blend over the ring of back-mapped rows.
"""
import math
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[4] / "tests" / "support"))
import opcases  # noqa: E402


def reals(case, key):
    v = case.get(key, "")
    return [float(x) for x in str(v).split(",") if x != ""]


def rad(deg):
    return deg * (1.0 / 180) * 3.14159


def matmul(a, b):
    return [[a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j] for j in range(3)] for i in range(3)]


def matrix(case):
    sx, sy = (reals(case, "scale") or [1, 1])[:2]
    coeffs = reals(case, "coeffs")
    if case["op"] == "affine2d":
        if coeffs:
            return coeffs
        t = rad((reals(case, "angle") or [0])[0])
        return [sx * math.cos(t), sx * math.sin(t), -sy * math.sin(t), sy * math.cos(t)]
    if coeffs:
        return coeffs
    angles = {"x": (reals(case, "xangle") or [0])[0], "y": (reals(case, "yangle") or [0])[0],
              "z": (reals(case, "zangle") or [0])[0]}

    def R(axis, t):
        c, s = math.cos(t), math.sin(t)
        if axis == "x":
            return [[1, 0, 0], [0, c, s], [0, -s, c]]
        if axis == "y":
            return [[c, 0, -s], [0, 1, 0], [s, 0, c]]
        return [[c, s, 0], [-s, c, 0], [0, 0, 1]]

    m = [[1, 0, 0], [0, 1, 0], [0, 0, 1]]
    for axis in case.get("order") or "xyz":
        m = matmul(R(axis, rad(angles[axis])), m)
    m = [v for row in m for v in row]
    for j in range(3):
        m[j] *= sx
        m[3 + j] *= sy
    return m


def forward(m, three, X, Y):
    if three:
        return (m[0] * X + m[1] * Y, m[3] * X + m[4] * Y, m[6] * X + m[7] * Y)
    return (m[0] * X + m[1] * Y, m[2] * X + m[3] * Y, 0)


def inverse(m, three):
    if not three:
        a, b, c, d = m
        det = a * d - b * c
        return [d / det, -b / det, -c / det, a / det]
    cof = [m[4] * m[8] - m[5] * m[7], m[2] * m[7] - m[1] * m[8], m[1] * m[5] - m[2] * m[4],
           m[5] * m[6] - m[3] * m[8], m[0] * m[8] - m[2] * m[6], m[2] * m[3] - m[0] * m[5],
           m[3] * m[7] - m[4] * m[6], m[1] * m[6] - m[0] * m[7], m[0] * m[4] - m[1] * m[3]]
    det = m[0] * cof[0] + m[1] * cof[3] + m[2] * cof[6]
    return [v / det for v in cof]


def model(case):
    W, H, C = case.number("w"), case.number("h"), case.number("channels")
    three = case["op"] == "affine3d"
    img = np.frombuffer(case.data["in"], dtype=np.uint8).reshape(H, C, W)
    m = matrix(case)
    corners = [forward(m, three, x, y) for x, y in ((-W / 2, H / 2), (W / 2, H / 2), (W / 2, -H / 2), (-W / 2, -H / 2))]
    offset = [int(v) for v in reals(case, "offset")]
    dimension = [int(v) for v in reals(case, "dimension")]
    o = forward(m, three, offset[1] - W / 2, H / 2 - offset[0]) if offset else forward(m, three, 0, 0)
    xs, ys = [c[0] for c in corners], [c[1] for c in corners]
    if dimension:
        h, w = dimension
    elif offset:
        w, h = math.trunc(max(xs) - o[0]), math.trunc(o[1] - min(ys))
    else:
        w, h = math.trunc(max(xs) - min(xs)), math.trunc(max(ys) - min(ys))
    if offset:
        x0, y0 = math.trunc(o[0]), math.trunc(o[1])
    else:
        y0, x0 = h // 2, -(w // 2)
    nx = ny = inv_nz = 0
    if three:
        c0, c1, c3 = corners[0], corners[1], corners[3]
        a = [c1[k] - c0[k] for k in range(3)]
        b = [c3[k] - c0[k] for k in range(3)]
        n = [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]
        length = math.sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2])
        nx, ny, inv_nz = n[0] / length, n[1] / length, length / n[2]
    inv = inverse(m, three)
    bg = [int(v) for v in reals(case, "bgcolor")]
    fill = [(bg[min(k, len(bg) - 1)] & 0xFF) if bg else 255 for k in range(C)]

    def back(r, j):
        X, Y = x0 + j, y0 - r
        if three:
            Z = -(X * nx + Y * ny) * inv_nz
            return (W / 2 + (inv[0] * X + inv[1] * Y + inv[2] * Z), H / 2 - (inv[3] * X + inv[4] * Y + inv[5] * Z))
        return (W / 2 + (inv[0] * X + inv[1] * Y), H / 2 - (inv[2] * X + inv[3] * Y))

    out = np.zeros((h, C, w), dtype=np.uint8)
    if not case.number("interpolate"):
        for r in range(h):
            for j in range(w):
                u, v = back(r, j)
                if 0 <= u < W and 0 <= v < H:
                    out[r, :, j] = img[math.trunc(v), :, math.trunc(u)]
                else:
                    out[r, :, j] = fill
    else:
        K = case.number("kernel")
        half = K // 2
        steps = [(-1, 0), (0, 1), (1, 0), (0, -1), (-1, 1), (1, 1), (1, -1), (-1, -1)]
        offsets = [(k * dr, k * dc) for dr, dc in steps[:8 if case.number("eight") else 4]
                   for k in range(1, half + 1)]
        # Row r's neighbours above the top edge are the rows below it, mirrored.
        maps = {}

        def mapped(r):
            if r not in maps:
                maps[r] = [back(r, j) for j in range(w)]
            return maps[r]

        for r in range(h):
            for j in range(w):
                u, v = mapped(r)[j]
                iu, iv = math.trunc(u), math.trunc(v)
                if iu < 0 or iv < 0 or iu >= W or iv >= H:
                    out[r, :, j] = fill
                    continue
                fu, fv = u - iu, v - iv
                mx = 1e-6
                samples = []
                for dr, dc in offsets:
                    if not 0 <= j + dc < w:
                        samples.append((u, v, 0.0))
                        continue
                    rr = r + dr
                    if rr < 0:
                        rr = -rr
                    un, vn = mapped(rr)[j + dc]
                    su, sv = u + (un - u) * fu, v + (vn - v) * fv
                    d = abs(sv - v) + abs(su - u)
                    mx = max(mx, d)
                    samples.append((su, sv, d))
                for k in range(C):
                    total = weights = 0.0
                    for su, sv, d in samples:
                        tu, tv = math.trunc(su), math.trunc(sv)
                        if 0 <= tu < W and 0 <= tv < H:
                            wt = 1 - d / (2 * mx)
                            total += wt * int(img[tv, k, tu])
                            weights += wt
                    out[r, k, j] = min(math.trunc(total / weights + 0.5), 255) if weights > 0 else img[iv, k, iu]
    case["out_w"], case["out_h"] = w, h
    case.data["out"] = out.tobytes()
    return case


def main():
    cases = [model(c) for c in opcases.read(sys.argv[1])]
    opcases.write(sys.argv[2], cases)


if __name__ == "__main__":
    main()
