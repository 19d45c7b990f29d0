#!/usr/bin/env python3
"""NumPy models of the two-tap (blscale) and four-tap (bqscale) table scalers, run by
blscale_test.cpp and bqscale_test.cpp.

Usage: tapscale_model.py <cases in> <cases out>. Each case (tests/support/opcases.py) gives
  kind (bl or bq), bits, samples (of a pixel in one separation), separations, width,
  height, align, in_bpl, interp (interpolated samples of a pixel, or separations),
  shape (linear, cosine, soft, sharp, rescon, user, average), bins (as given), weights
  (user weights of bins 0 .. b - 1, units of 1/1024),
  size: none, factor, afactor, window or awindow, with a and b, less, greater,
and block "in". Written back with out_w, out_h, out_bpl, available (the lines-available
table) and block "out".

Typed from the scalers' descriptions and written directly, not as the operation streams:
every output sample is its taps' table values summed (limited to 255) at its column and
row index and bin, where a column or row outside the image is the nearest edge one; the
lines-available table follows the group rule as the descriptions state it.
"""
import math

import numpy as np

import nnscale_model  # its folder's: the case files' reading and writing, shared sizes
from nnscale_model import aligned, geometry

PI = 3.141592653


def bl_weight(shape, i, b, s, user):
    half = b // 2
    if shape == "cosine":
        return 0.5 + 0.5 * math.cos(PI * i / b) if i <= half else 1 - (0.5 + 0.5 * math.cos(PI * (b - i) / b))
    if shape == "soft":
        c = half
        return 0.5 + 0.5 * (1 - i / c) ** 1.65 if i <= c else 1 - (0.5 + 0.5 * (1 - (b - i) / c) ** 1.65)
    if shape == "sharp":
        if i <= half:
            return 0.5 + 0.5 * math.sqrt(math.cos(PI * i / b))
        return 1 - (0.5 + 0.5 * math.sqrt(math.cos(PI * (b - i) / b)))
    if shape == "rescon":
        def f(d):
            return min(1.0, max(0.0, (1 + s) / 2 - s * d / b))
        return f(i) if i <= half else 1 - f(b - i)
    if shape == "user":
        return user[i] / 1024
    if shape == "average":
        return 0.5
    return 1 - i / b


def beta(x):
    def p(u):
        return u ** 3 if u > 0 else 0.0
    return (p(x + 2) - 4 * p(x + 1) + 6 * p(x) - 4 * p(x - 1)) / 6


def tables(c, b, s):
    """tab[bin, tap, v] and the tap offsets."""
    v = np.arange(256, dtype=np.float64)
    if c["kind"] == "bl":
        tab = np.zeros((b, 2, 256), dtype=np.int64)
        user = c.numbers("weights") if c["shape"] == "user" else None
        for i in range(b):
            g = bl_weight(c["shape"], i, b, s, user)
            a = np.trunc(g * v + 0.5).astype(np.int64)
            tab[i, 0], tab[i, 1] = a, np.arange(256) - a
        return tab, [0, 1]
    tab = np.zeros((b, 4, 256), dtype=np.int64)
    for i in range(b):
        t = i / b
        for k in range(-1, 3):
            tab[i, k + 1] = np.trunc(v * beta(k - t) + 0.5).astype(np.int64)
    return tab, [-1, 0, 1, 2]


def places(n_in, n_out, b, limit_top):
    step = n_in / n_out
    idx, bins = [], []
    for j in range(n_out):
        m = (j + 0.5) * step - 0.5
        if m < 0:
            m = 0.0
        i = math.floor(m)
        if limit_top and i >= n_in - 1:
            i = n_in - 1
        idx.append(i)
        bins.append(int(math.trunc((m - i) * b)))
    return idx, bins


def samples_of(row, count, bits, interp_mask):
    """8-bit values of a line's samples: interpolated ones spread over 0 .. 255."""
    if bits == 8:
        return row[:count].astype(np.int64)
    v = np.unpackbits(row)[: count * bits].reshape(count, bits)
    raw = (v * (1 << np.arange(bits - 1, -1, -1))).sum(axis=1)
    spread = {1: 255, 2: 85, 4: 17}[bits]
    return np.where(interp_mask, raw * spread, raw).astype(np.int64)


def model(c):
    bits, n, seps = c.number("bits"), c.number("samples"), c.number("separations")
    W, H, align = c.number("width"), c.number("height"), c.number("align")
    interp = c.number("interp")
    in_bpl = c.numbers("in_bpl")
    b = c.number("bins")
    if b <= 1:
        b = 16
    w, h = geometry(c, W, H)
    pixel = n > 1
    tab, offsets = tables(c, b, w / W)
    before = -offsets[0]
    xs, xb = places(W, w, b, True)
    ys, yb = places(H, h, b, False)
    data = np.frombuffer(c.data["in"], dtype=np.uint8).reshape(H, sum(in_bpl))
    if (w, h) == (W, H) and bits == 8:
        out_bpl = in_bpl
        out = data.tobytes()
    else:
        out_bpl = [aligned(w * n, align)] * seps
        # Scaled rows: [row, separation, output sample].
        if pixel:
            mask = np.tile(np.arange(n) < interp, W)
        scaled = np.zeros((H, seps, w * n), dtype=np.int64)
        cols = np.array([[min(max(x + o, 0), W - 1) for o in offsets] for x in xs])
        for y in range(H):
            at = 0
            for s in range(seps):
                is_interp = mask if pixel else np.full(W, s < interp)
                v = samples_of(data[y, at:at + in_bpl[s]], W * n, bits, is_interp).reshape(W, n)
                at += in_bpl[s]
                for k in range(n):
                    if (k < interp) if pixel else (s < interp):
                        acc = sum(tab[xb, t, v[cols[:, t], k]] for t in range(len(offsets)))
                        scaled[y, s, k::n] = np.minimum(acc, 255)
                    else:
                        scaled[y, s, k::n] = v[cols[:, before], k]
        out = bytearray()
        for j in range(h):
            rows = [min(max(ys[j] + o, 0), H - 1) for o in offsets]
            for s in range(seps):
                line = np.zeros(w * n, dtype=np.int64)
                for k in range(n):
                    if (k < interp) if pixel else (s < interp):
                        acc = sum(tab[yb[j], t, scaled[rows[t], s, k::n]] for t in range(len(offsets)))
                        line[k::n] = np.minimum(acc, 255)
                    else:
                        line[k::n] = scaled[rows[before], s, k::n]
                out += line.astype(np.uint8).tobytes() + bytes(out_bpl[s] - w * n)
        out = bytes(out)
    # The lines-available table: a group (rows of one index) becomes due with the input row
    # of its last tap, one group a row; all rows once every input row has arrived.
    after = len(offsets) - 1 - before
    table = [0] * (H + 1)
    g = 0
    for k in range(1, H):
        table[k] = table[k - 1]
        if g < h and ys[g] + after <= k - 1:
            a = ys[g]
            while g < h and ys[g] == a:
                g += 1
            table[k] = g
    table[H] = h
    c["out_w"], c["out_h"], c["out_bpl"] = w, h, out_bpl
    c["available"] = table
    c.data["out"] = out


if __name__ == "__main__":
    nnscale_model.main(model)
