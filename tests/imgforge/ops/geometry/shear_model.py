#!/usr/bin/env python3
"""NumPy model of the x and y shears, run by shear_test.cpp.

Usage: shear_model.py <cases in> <cases out>. Each case (tests/support/opcases.py) gives
  axis (x or y), depths (bits of each input part), image, masks (image and mask part
  counts; the rest are extra parts), width, height, t (the tangent as given, after any
  turn of a bottom-to-top image), bins, background, bgcolor (a list, or empty), mask,
  xyzzy and indexed (0 or 1),
and block "in", the input lines (scanline interleave, no padding). Written back with
refused (1 when the built-in crop refuses), out_w, out_h, out_depths and block "out".

Written from the shears' description: the weight table of B rows rounded half up, the
whole shift and fraction step of each row (x) or column (y), the carry of the share a
fractional shift hands on, the fills (background, per-part colours, edge replication
beside a mask part, 0 in mask and extra parts), the inserted mask part whose source is
full value throughout, and the built-in centred crops.
"""
import math
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[4] / "tests" / "support"))
import opcases  # noqa: E402


def weights(bins):
    k = np.arange(bins, dtype=np.float64)[:, None]
    v = np.arange(65536, dtype=np.float64)[None, :]
    return np.floor((bins - k) * v / bins + 0.5).astype(np.int64)


def shifts(e, bins):
    if bins > 0:
        whole = math.trunc(e)
        return whole, min(math.trunc(bins * (e - whole)), bins - 1)
    return math.trunc(e + 0.5), 0


def parts_of(c):
    """Per output part: (depth, kind, source index or None, interpolate, edge, fill)."""
    depths, image, masks = c.numbers("depths"), c.number("image"), c.number("masks")
    bins = c.number("bins") + (c.number("bins") & 1)
    insert = c.number("mask") == 1 and masks == 0
    bg = c.numbers("bgcolor") if c["bgcolor"] != "" else []
    has_mask = masks > 0 or insert
    indexed = c.number("indexed") == 1
    if c["axis"] == "x":
        mask_depth = 16 if depths[0] == 16 else 8
    else:
        mask_depth = 16 if 16 in depths else 8
    out = []
    src = 0
    for k in range(len(depths) + (1 if insert else 0)):
        inserted = insert and k == image
        depth = mask_depth if inserted else depths[src]
        is_image = k < image
        is_mask = not is_image and k < image + masks + (1 if insert else 0)
        interpolate = bins > 0 and (is_mask or (is_image and not indexed))
        edge = is_image and has_mask and (c["axis"] == "y" or not bg)
        if is_image and not edge and bg:
            fill = bg[min(k, len(bg) - 1)]
        elif is_image and not has_mask:
            fill = c.number("background")
        else:
            fill = 0
        fill &= 0xFF if depth == 8 else 0xFFFF
        out.append((depth, None if inserted else src, interpolate, edge, fill))
        if not inserted:
            src += 1
    return out


def shear_line(line, s, k, bins, w, interpolate, left, right, out_len):
    """One x-sheared line: s fills, the line blended at step k, one more sample, fills."""
    row = np.full(out_len, right, dtype=np.int64)
    row[: min(s, out_len)] = left
    n = len(line)
    if not interpolate or bins == 0 or k == 0:
        body = line
    else:
        prev = np.concatenate(([left], line[:-1]))
        body = w[k][line] + (prev - w[k][prev])
        if s + n < out_len:
            row[s + n] = w[k][right] + (line[-1] - w[k][line[-1]])
    end = min(s + n, out_len)
    if end > s:
        row[s:end] = body[: end - s]
    return row


def shear_x(planes, specs, c, t, bins, w):
    H, W = planes[0].shape if planes[0] is not None else (c.number("height"), c.number("width"))
    a = abs(t)
    OW = math.trunc(H * a + W)
    out = []
    for plane, (depth, src, interpolate, edge, fill) in zip(planes, specs):
        res = np.zeros((H, OW), dtype=np.int64)
        for i in range(H):
            e = a * (i if t > 0 else H - 1 - i)
            s, k = shifts(e, bins)
            line = plane[i]
            left, right = (line[0], line[-1]) if edge else (fill, fill)
            res[i] = shear_line(line, s, k, bins, w, interpolate, left, right, OW)
        out.append(res)
    return out


def shear_y(planes, specs, c, t, bins, w):
    H, W = planes[0].shape
    a = abs(t)
    OH = math.trunc(a * W + H)
    out = []
    for plane, (depth, src, interpolate, edge, fill) in zip(planes, specs):
        res = np.zeros((OH, W), dtype=np.int64)
        for i in range(W):
            e = a * (i if t < 0 else W - 1 - i)
            s, k = shifts(e, bins)
            col = plane[:, i]
            if src is None:  # the inserted mask: 0 above and below
                top = bottom = 0
            elif edge:
                top, bottom = col[0], col[-1]
            else:
                top = bottom = fill
            res[:, i] = shear_line(col, s, k, bins, w, interpolate, top, bottom, OH)
        out.append(res)
    return out


def xyzzy_x(t, OW, OH):
    A = math.atan(t)
    cc, s = abs(math.cos(2 * A)), abs(math.sin(2 * A))
    a, d, E = abs(t), 1 - cc, 2 - cc
    F = (3 - cc) * a
    r = E * E - s * F
    if r == 0:
        return None
    o = (E * OH - s * OW) / r
    y = math.trunc(d * o + 0.5)
    x = math.trunc(d * ((E * OW - F * OH) / r + a * o) + 0.5)
    if x < 0 or y < 0 or 2 * x >= OW or 2 * y >= OH:
        return None
    return x, y, OW - 2 * x, OH - 2 * y


def xyzzy_y(t, OW, OH, IH):
    X = 2 * math.atan(t)
    S, C, a = abs(math.sin(X)), abs(math.cos(X)), abs(t)
    g = 0 if 1.5707 <= X <= 1.571 else 1
    u1 = math.trunc(OW - IH * S + g)
    u2 = math.trunc(IH - a * u1 + g)
    u3 = math.trunc(u2 * S + g)
    u4 = math.trunc(u1 * C + g)
    u5 = math.trunc(u1 * S + g)
    u6 = math.trunc(u2 * C + g)
    x = math.trunc((OW - (u3 + u4)) / 2)
    y = math.trunc((OH - (u5 + u6)) / 2 + g)
    if x < 0 or y < 0 or x >= OW or y >= OH:
        return None
    # the window stops at the sheared image's edge
    return x, y, min(u3 + u4 + g, OW - x), min(u5 + u6 + g, OH - y)


def model(c):
    depths = c.numbers("depths")
    W, H = c.number("width"), c.number("height")
    t = float(c["t"])
    bins = c.number("bins") + (c.number("bins") & 1)
    w = weights(bins) if bins > 0 else None
    raw = c.data["in"]
    line = sum(W * d // 8 for d in depths)
    rows = np.frombuffer(raw, dtype=np.uint8).reshape(H, line)
    inputs, at = [], 0
    for d in depths:
        n = W * d // 8
        seg = np.ascontiguousarray(rows[:, at : at + n])
        inputs.append(seg.view("<u2" if d == 16 else np.uint8).astype(np.int64).reshape(H, W))
        at += n
    specs = parts_of(c)
    planes = []
    for depth, src, *_ in specs:
        planes.append(np.full((H, W), 0xFF if depth == 8 else 0xFFFF, dtype=np.int64) if src is None else inputs[src])
    out = (shear_x if c["axis"] == "x" else shear_y)(planes, specs, c, t, bins, w)
    OH, OW = out[0].shape
    if c.number("xyzzy") == 1:
        win = xyzzy_x(t, OW, OH) if c["axis"] == "x" else xyzzy_y(t, OW, OH, H)
        if win is None:
            c["refused"] = 1
            c.data["out"] = b""
            return
        x, y, ww, hh = win
        out = [p[y : y + hh, x : x + ww] for p in out]
    OH, OW = out[0].shape
    c["refused"] = 0
    c["out_w"], c["out_h"] = OW, OH
    c["out_depths"] = ",".join(str(s[0]) for s in specs)
    lines = []
    for p, (depth, *_) in zip(out, specs):
        lines.append(p.astype("<u2" if depth == 16 else np.uint8).view(np.uint8).reshape(OH, -1))
    c.data["out"] = np.concatenate(lines, axis=1).tobytes()


def main():
    cases = opcases.read(sys.argv[1])
    for c in cases:
        model(c)
    opcases.write(sys.argv[2], cases)


if __name__ == "__main__":
    main()
