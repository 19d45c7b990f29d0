#!/usr/bin/env python3
"""A model of the post-decode block smoothing, typed from its description, for the JPEG
wrapper's tests:
  jdsdct_model.py PLAIN.pgm SMOOTHED.pgm COEFS.bin
PLAIN is the library's unsmoothed decoding (djpeg) of a one-component JPEG whose sides are
multiples of 8, SMOOTHED the wrapper's smoothed decoding, COEFS the stored coefficients as
jpeg_read_coefficients gives them (int32 block columns, block rows, then 64 uint16
quantisation steps in natural order, then int16 coefficients block by block in natural
order). Prints "match" when SMOOTHED equals the model, and checks that every smoothed
block's coefficients lie within half a step of the stored ones."""
import math
import sys

import numpy as np

W = [np.float32(v) for v in (0, 0.03806, 0.146446, 0.308658, 0.49999, 0.691341, 0.853553, 0.961939)]


def read_pgm(path):
    data = open(path, "rb").read()
    parts = data.split(maxsplit=4)
    assert parts[0] == b"P5"
    w, h = int(parts[1]), int(parts[2])
    return np.frombuffer(parts[4][: w * h], np.uint8).reshape(h, w).astype(np.int64)


def thresholds(q):
    eh = sum(float(W[u]) * sum(float(q[v, u]) ** 2 for v in range(8)) for u in range(8))
    ev = sum(float(W[v]) * sum(float(q[v, u]) ** 2 for u in range(8)) for v in range(8))
    a, b = math.sqrt(eh) * 0.002380952380952381, math.sqrt(ev) * 0.002380952380952381
    r = lambda x: int(x + 0.5)
    return dict(H20=r(20 * a), H50=r(50 * a), H7=r(7 * a), H12=r(12 * a),
                V20=r(20 * b), V50=r(50 * b), V7=r(7 * b), V12=r(12 * b))


def lines(block, along_rows):
    return block if along_rows else block.T


def edge_mask(s, along_rows, t, trend):
    p = lines(s, along_rows)
    m = np.zeros((8, 8), np.int64)
    soft = min(t // 3, 32)
    for i in range(8):
        for k in range(7):
            d = p[i, k] - p[i, k + 1]
            mark = abs(d) > t
            if not mark and trend and abs(d) > soft:
                h = d if k == 0 else p[i, k - 1] - p[i, k + 1]
                l = d if k == 6 else p[i, k] - p[i, k + 2]
                mark = (d * h > 0 and abs(h) > t) or (d * l > 0 and abs(l) > t)
            m[i, k] = mark
        m[i, 7] = 1
    return m if along_rows else m.T


def smooth_filter(s, mask, along_rows, centre):
    p, mk = lines(s, along_rows), lines(mask, along_rows)
    out = p.copy()
    for i in range(8):
        for k in range(8):
            total, n = centre * p[i, k], 0
            if k > 0 and not mk[i, k - 1]:
                total, n = total + p[i, k - 1], n + 1
            if not mk[i, k]:
                total, n = total + p[i, k + 1], n + 1
            if n:
                out[i, k] = (total + 1) // (centre + n)
    return out if along_rows else out.T


C = dict(a=2446, b=3196, c=4433, d=6270, e=7373, f=9633, g=12299, h=15137, i=16069, j=16819, k=20995, l=25172)


def descale(x, n):
    return (x + (1 << (n - 1))) >> n


def fdct_1d(d, shift, first):
    t0, t7, t1, t6 = d[0] + d[7], d[0] - d[7], d[1] + d[6], d[1] - d[6]
    t2, t5, t3, t4 = d[2] + d[5], d[2] - d[5], d[3] + d[4], d[3] - d[4]
    t10, t13, t11, t12 = t0 + t3, t0 - t3, t1 + t2, t1 - t2
    o = [0] * 8
    o[0] = (t10 + t11) << 2 if first else descale(t10 + t11, 2)
    o[4] = (t10 - t11) << 2 if first else descale(t10 - t11, 2)
    z1 = (t12 + t13) * C["c"]
    o[2] = descale(z1 + t13 * C["d"], shift)
    o[6] = descale(z1 - t12 * C["h"], shift)
    z1, z2, z3, z4 = t4 + t7, t5 + t6, t4 + t6, t5 + t7
    z5 = (z3 + z4) * C["f"]
    z1, z2 = -z1 * C["e"], -z2 * C["k"]
    z3, z4 = -z3 * C["i"] + z5, -z4 * C["b"] + z5
    o[7] = descale(t4 * C["a"] + z1 + z3, shift)
    o[5] = descale(t5 * C["j"] + z2 + z4, shift)
    o[3] = descale(t6 * C["l"] + z2 + z3, shift)
    o[1] = descale(t7 * C["g"] + z1 + z4, shift)
    return o


def fdct(s):
    rows = [fdct_1d([int(v) - 128 for v in s[y]], 11, True) for y in range(8)]
    out = np.zeros((8, 8), np.int64)
    for x in range(8):
        col = fdct_1d([rows[y][x] for y in range(8)], 15, False)
        for y in range(8):
            out[y, x] = col[y]
    return out


def idct_1d(i):
    z1 = (i[2] + i[6]) * C["c"]
    t2, t3 = z1 - i[6] * C["h"], z1 + i[2] * C["d"]
    t0, t1 = (i[0] + i[4]) << 13, (i[0] - i[4]) << 13
    t10, t13, t11, t12 = t0 + t3, t0 - t3, t1 + t2, t1 - t2
    a0, a1, a2, a3 = i[7], i[5], i[3], i[1]
    z1, z2, z3, z4 = a0 + a3, a1 + a2, a0 + a2, a1 + a3
    z5 = (z3 + z4) * C["f"]
    a0, a1, a2, a3 = a0 * C["a"], a1 * C["j"], a2 * C["l"], a3 * C["g"]
    z1, z2 = -z1 * C["e"], -z2 * C["k"]
    z3, z4 = -z3 * C["i"] + z5, -z4 * C["b"] + z5
    a0, a1, a2, a3 = a0 + z1 + z3, a1 + z2 + z4, a2 + z2 + z3, a3 + z1 + z4
    return [t10 + a3, t11 + a2, t12 + a1, t13 + a0, t13 - a0, t12 - a1, t11 - a2, t10 - a3]


def limit(v):
    x = v & 1023
    return x + 128 if x < 128 else 255 if x < 512 else 0 if x < 896 else x - 896


def idct(c):
    ws = np.zeros((8, 8), np.int64)
    for x in range(8):
        col = idct_1d([int(c[y, x]) for y in range(8)])
        for y in range(8):
            ws[y, x] = descale(col[y], 11)
    out = np.zeros((8, 8), np.int64)
    for y in range(8):
        row = idct_1d([int(ws[y, x]) for x in range(8)])
        for x in range(8):
            out[y, x] = limit(descale(row[x], 18))
    return out


def smooth(s, coef, q, th):
    lo, hi = int(s.min()), int(s.max())
    if hi <= lo:
        return s
    r = hi - lo
    t1 = (4 * r + 5) // 10
    t0 = 3 * int(q[0, 0]) // 8
    if t0 >= r:
        tH = tV = t0
    else:
        tH = tV = 6 * r // 10
        if r >= th["V20"]:
            tH = th["V7"] + r // 4 if r < th["V50"] else th["V12"] + 3 * r // 20
        if r >= th["H20"]:
            tV = th["H7"] + r // 4 if r < th["H50"] else th["H12"] + 3 * r // 20
    m1 = edge_mask(s, False, t1, False)
    s1 = smooth_filter(s, m1, False, 1)
    m2 = edge_mask(s1, True, tH, True)
    s2 = smooth_filter(s, m2, True, 1)
    m1 = edge_mask(s2, False, tV, True)
    for _ in range(3):
        s2 = smooth_filter(s, m2, True, 2)
        s = smooth_filter(s2, m1, False, 2)
    f = fdct(s) >> 3
    stored = coef * q
    f = np.clip(f, stored - q // 2, stored + q // 2)
    return idct(f)


def main():
    plain, ours = read_pgm(sys.argv[1]), read_pgm(sys.argv[2])
    raw = open(sys.argv[3], "rb").read()
    bw, bh = np.frombuffer(raw[:8], np.int32)
    q = np.frombuffer(raw[8:136], np.uint16).astype(np.int64).reshape(8, 8)
    coefs = np.frombuffer(raw[136:], np.int16).astype(np.int64).reshape(bh, bw, 8, 8)
    th = thresholds(q)
    model = plain.copy()
    worst, checked = 0.0, 0
    basis = np.array([[math.cos((2 * x + 1) * u * math.pi / 16) for x in range(8)] for u in range(8)])
    scale = np.array([1 / math.sqrt(2)] + [1.0] * 7)
    for by in range(bh):
        for bx in range(bw):
            blk = plain[by * 8:by * 8 + 8, bx * 8:bx * 8 + 8]
            model[by * 8:by * 8 + 8, bx * 8:bx * 8 + 8] = smooth(blk, coefs[by, bx], q, th)
            # The true coefficients of our smoothed block against the stored ones, where no
            # sample was limited to 0 or 255 after the transform.
            o = ours[by * 8:by * 8 + 8, bx * 8:bx * 8 + 8].astype(float) - 128
            if o.min() <= -128 or o.max() >= 127:
                continue
            checked += 1
            f = 0.25 * np.outer(scale, scale) * (basis @ o.T @ basis.T).T
            excess = np.abs(f - coefs[by, bx] * q) - q / 2
            worst = max(worst, float(excess.max()))
    if not np.array_equal(model, ours):
        diff = np.argwhere(model != ours)
        y, x = diff[0]
        print("differ at %d places, first (%d, %d): model %d ours %d" % (len(diff), x, y, model[y, x], ours[y, x]))
        return 1
    # Samples are rounded after the clamp, which moves a coefficient by a little more.
    if checked < bw * bh // 4:
        print("only %d blocks could be checked" % checked)
        return 1
    if worst > 2.0:
        print("a coefficient lies %.2f past half a step" % worst)
        return 1
    print("match")
    return 0


sys.exit(main())
