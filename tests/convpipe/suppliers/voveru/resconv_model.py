"""Independent model of the resolution conversion by simple ratios and of the bilevel
doubling by 3 x 3 templates, from the kernel formulas, per pixel with NumPy.

Reads manifest.txt from the folder given; each line "name op depth width height" names
name.src, the source image (height x width uint8 values); op is one of x2, x3_2, r2, r3,
bin (bin also reads name.tab, the 512-byte template table). Writes name.exp, the
destination image (uint8 values, row by row).

usage: resconv_model.py <folder>
"""
import os
import sys
import numpy as np


def ev(p):
    return p & ~1


def row8_by2(v):
    n, o, i = len(v), [], 0
    v = [int(x) for x in v]
    while n - i >= 5:
        p0, p1, p2, p3, p4 = v[i:i + 5]
        o += [ev(p0), (p0 + p1) >> 1, ev(p1), (ev(p1) + p2) >> 1, ev(p2),
              (ev(p2) + ev(p3)) >> 1, ev(p3), (ev(p3) + p4) >> 1]
        i += 4
    q = v[i:]
    r = len(q)
    if r == 1:
        o += [q[0], q[0]]
    elif r == 2:
        o += [ev(q[0]), (q[0] + q[1]) >> 1, ev(q[1]), ev(q[1])]
    elif r == 3:
        o += [ev(q[0]), (q[0] + q[1]) >> 1, ev(q[1]), (ev(q[1]) + q[2]) >> 1, q[2], q[2]]
    elif r == 4:
        o += [ev(q[0]), (q[0] + q[1]) >> 1, ev(q[1]), (ev(q[1]) + q[2]) >> 1, ev(q[2]),
              (ev(q[2]) + ev(q[3])) >> 1, ev(q[3]), ev(q[3])]
    return o


def row8_by3_2(v):
    v = [int(x) for x in v]
    n, o, i = len(v), [], 0
    while i < n:
        r = 8 if n - i >= 9 else n - i
        p = v[i:i + r] + [0] * (8 - r)
        pat = [ev(p[0]), (p[0] + p[1]) >> 1, p[1], p[2], (p[2] >> 1) + (p[3] >> 1), ev(p[3]),
               ev(p[4]), (p[4] >> 1) + (p[5] >> 1), p[5], ev(p[6]), (p[6] + p[7]) >> 1, p[7]]
        o += pat[:12 if r == 8 else 3 * r // 2]
        i += 8
    return o


def row4_by2(v):
    v = [int(x) for x in v]
    n = len(v)
    p = lambda k: v[k] if k < n else 0
    o = [0] * (2 * n)
    for k in range(n):
        o[2 * k] = v[k]
        if k < n - 1:
            if k % 2 == 0:
                o[2 * k + 1] = (v[k] + v[k + 1] + 1) >> 1
            else:
                o[2 * k + 1] = (16 * (v[k] + v[k + 1]) + p(k + 2) + 1) >> 5
    o[2 * n - 1] = v[n - 1]
    return o


def row4_by3_2(v):
    v = [int(x) for x in v]
    o = []
    for k in range(0, len(v) - 1, 2):
        a, b = v[k], v[k + 1]
        o += [a, (a + b) >> 1, b]
    if len(v) % 2:
        o.append(v[-1])
    return o


def mean_rows(a, b, depth):
    a, b = np.asarray(a, dtype=int), np.asarray(b, dtype=int)
    return (a >> 1) + (b >> 1) if depth == 8 else (a + b + 1) >> 1


def expand(img, depth, by2):
    h = img.shape[0]
    if by2:
        k = row8_by2 if depth == 8 else row4_by2
        rows = [None] * (2 * h)
        for i in range(h):
            rows[2 * i] = k(img[i])
        for i in range(1, h):
            rows[2 * i - 1] = list(mean_rows(rows[2 * i - 2], rows[2 * i], depth))
        rows[2 * h - 1] = rows[2 * h - 2]
    else:
        k = row8_by3_2 if depth == 8 else row4_by3_2
        rows = []
        for i in range(0, h, 2):
            a = k(img[i])
            if i + 1 < h:
                b = k(img[i + 1])
                rows += [a, list(mean_rows(a, b, depth)), b]
            else:
                rows.append(a)
    return np.array(rows, dtype=np.uint8)


def reduce(img, depth, f):
    img = img.astype(int)
    h, w = img.shape[0] // f, img.shape[1] // f
    out = np.zeros((h, w), dtype=int)
    whole = w // 4 * 4
    for y in range(h):
        for k in range(w):
            b = img[f * y:f * y + f, f * k:f * k + f]
            if f == 2 and depth == 8:
                a, bb, c, d = b[0, 0], b[0, 1], b[1, 0], b[1, 1]
                out[y, k] = ((((a >> 1) + (c >> 1)) + ((bb >> 1) + (d >> 1))) >> 1
                             if k < whole else (a + bb + c + d) >> 2)
            elif f == 2:
                out[y, k] = (b.sum() + 2) >> 2
            elif depth == 8:
                if k < whole:
                    v = [(b[0, j] >> 2) + (b[1, j] >> 1) + (b[2, j] >> 2) for j in range(3)]
                    out[y, k] = (v[0] >> 2) + (v[1] >> 1) + (v[2] >> 2)
                else:
                    sh = [[4, 3, 4], [3, 2, 3], [4, 3, 4]]
                    out[y, k] = sum(b[i, j] >> sh[i][j] for i in range(3) for j in range(3))
            else:
                v = [(b[0, j] + 2 * b[1, j] + b[2, j] + 2) >> 2 for j in range(3)]
                out[y, k] = (v[0] + 2 * v[1] + v[2]) >> 2
    return out.astype(np.uint8)


def double_binary(img, table):
    h, w = img.shape
    p = np.zeros((h + 2, w + 2), dtype=int)
    p[1:-1, 1:-1] = img
    out = np.zeros((2 * h, 2 * w), dtype=np.uint8)
    code = np.zeros((h, w), dtype=int)
    for dy in range(3):
        for dx in range(3):
            code = (code << 1) | p[dy:dy + h, dx:dx + w]
    e = table[code].astype(int)
    out[0::2, 0::2] = (e >> 3) & 1
    out[0::2, 1::2] = (e >> 2) & 1
    out[1::2, 0::2] = (e >> 1) & 1
    out[1::2, 1::2] = e & 1
    return out


def main(folder):
    with open(os.path.join(folder, "manifest.txt")) as f:
        for line in f:
            name, op, depth, w, h = line.split()
            depth, w, h = int(depth), int(w), int(h)
            img = np.fromfile(os.path.join(folder, name + ".src"), dtype=np.uint8).reshape(h, w)
            if op == "x2":
                out = expand(img, depth, True)
            elif op == "x3_2":
                out = expand(img, depth, False)
            elif op == "r2":
                out = reduce(img, depth, 2)
            elif op == "r3":
                out = reduce(img, depth, 3)
            else:
                tab = np.fromfile(os.path.join(folder, name + ".tab"), dtype=np.uint8)
                out = double_binary(img, tab)
            np.ascontiguousarray(out, dtype=np.uint8).tofile(os.path.join(folder, name + ".exp"))


if __name__ == "__main__":
    main(sys.argv[1])
