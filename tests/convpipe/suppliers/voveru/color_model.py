"""Independent model of the CIE colour conversions, the L*a*b* tables, the chroma table and
the palette expansion of rasters, by NumPy (and Pillow for palettes).

Reads manifest.txt from the folder given; each line is "name rule args..." and names
input files name.src (and name.map) and writes name.exp:
  luv X Y Z     .src int32 (R, G, B) triples -> float64 (L*, u*, v*) triples
  lab X Y Z     .src int32 (R, G, B) triples -> float64 (L*, a*, b*) triples
                (X Y Z the white point given, 0 0 0 for the default)
  labtorgb      .src uint8 (Lc, ac, bc) triples -> uint8 (R, G, B), floating point
  fwd W H       .src uint8 interleaved RGB -> uint8 interleaved L*a*b* codes, by the
                integer tables
  inv W H       the same from codes back to RGB
  chroma T w    no .src -> 4096 uint8 cell bits (0 or 1), cell k = (R>>4, G>>4, B>>4)
  mask T w W H  .src uint8 interleaved RGB -> uint8 0 or 1 per pixel, by the chroma rule
  palette W H X Y w h
                .src uint8 indexes (W x H), .map 4-byte colormap entries -> uint8
                interleaved RGB of the area (X, Y, w, h), by Pillow's P -> RGB conversion,
                checked against numpy.take
The formulas and constants are those of the conversions' own definitions (the RGB to XYZ
matrix with 0.693101 in the Z row of L*u*v* and 0.693103 in that of L*a*b*, the exponent
0.333333333 of the single colours and 0.3333 of the ratio table); each table entry is
worked in float64 in the order the definition writes it, with Python's libm power for the
ratio table so that no vector power routine moves a truncated entry.

usage: color_model.py <folder>
"""
import math
import os
import sys

import numpy as np

MX = np.array([0.468682, 0.356608, 0.13862])
MY = np.array([0.252939, 0.684458, 0.062603])
MZ_LUV = np.array([0.022318, 0.109283, 0.693101])
MZ_LAB = np.array([0.022318, 0.109283, 0.693103])
EXP = 0.333333333
LIMIT = 0.008856


def lightness(y):
    return np.where(y > LIMIT, 116.0 * np.power(np.maximum(y, 0), EXP) - 16.0, 903.3 * y)


def luv(rgb, white):
    x, y, z = (rgb @ MX / 255, rgb @ MY / 255, rgb @ MZ_LUV / 255)
    wx, wy, wz = white if any(white) else (0.964, 1.0, 0.8246)
    dn = wx + 15 * wy + 3 * wz
    un, vn = 4 * wx / dn, 9 * wy / dn
    L = lightness(y / wy)
    d = x + 15 * y + 3 * z
    safe = np.where(d == 0, 1.0, d)
    u1 = np.where(d == 0, 0.0, 4 * x / safe)
    v1 = np.where(d == 0, 0.0, 9 * y / safe)
    return np.stack([L, 13 * L * (u1 - un), 13 * L * (v1 - vn)], axis=-1)


def lab(rgb, white):
    wx, wy, wz = white if any(white) else (96.42, 100.0, 82.49)
    x, y, z = rgb @ MX / wx, rgb @ MY / wy, rgb @ MZ_LAB / wz

    def f(t):
        return np.where(t > LIMIT, np.power(np.maximum(t, 0), EXP), 7.787 * t + 16 / 116)

    return np.stack([lightness(y), 500 * (f(x) - f(y)), 200 * (f(y) - f(z))], axis=-1)


def inverse_ratio(f):
    f = np.asarray(f, dtype=np.float64)
    t = np.where(f < 0.206892706, (f - 0.137931034) * 0.1284191601386927, f * f * f)
    return np.clip(t, 0.0, 1.0)


def trunc(v):
    return np.trunc(v).astype(np.int64)


def lab_to_rgb_float(codes):
    lc, ac, bc = (codes[:, i].astype(np.float64) for i in range(3))
    fy = (lc + 40.8) * 0.0033806626098715348
    fx = fy + (ac - 128) * 0.002
    fz = fy - (bc - 128) * 0.005
    X, Y, Z = 0.964 * inverse_ratio(fx), inverse_ratio(fy), 0.824 * inverse_ratio(fz)

    def t(v):
        return trunc(v + 0.4)

    r = t(750.65829 * X) - t(116.48655 * Z) - t(372.500685 * Y)
    g = t(9.186375 * Z) + t(516.566505 * Y) - t(279.21939 * X)
    b = t(370.214355 * Z) + t(19.85379 * X) - t(69.45384 * Y)
    return np.clip(np.stack([r, g, b], axis=-1), 0, 255).astype(np.uint8)


def forward_tables():
    m = np.arange(256, dtype=np.float64) * 0.00392156862745098
    kx = (995.7061576763487, 757.6070373443983, 294.49560165975106)
    ky = (518.019072, 1401.769984, 128.210944)
    kz = (55.46998058252428, 271.61600000000004, 1722.6637669902916)
    tables = [[trunc(m * k) for k in ks] for ks in (kx, ky, kz)]
    F = np.array([7.787 * i / 2048 + 0.137931034 if i < 18 else math.pow(i / 2048, 0.3333)
                  for i in range(2051)])
    return tables, F


def forward(rgb):
    (tx, ty, tz), F = forward_tables()
    r, g, b = (rgb[..., i] for i in range(3))
    fx = F[tx[0][r] + tx[1][g] + tx[2][b]]
    fy = F[ty[0][r] + ty[1][g] + ty[2][b]]
    fz = F[tz[0][r] + tz[1][g] + tz[2][b]]
    L = trunc(295.8 * fy - 40.3)
    a = trunc(500 * (fx - fy) + 128.5)
    bb = trunc(200 * (fy - fz) + 128.5)
    return np.clip(np.stack([L, a, bb], axis=-1), 0, 255).astype(np.uint8)


def inverse(codes):
    c = np.arange(256, dtype=np.float64)
    y_index = trunc((c + 40.8) * 6.923597025016903)
    a_off = trunc((c - 128) * 4.096)
    b_off = trunc((c - 128) * 10.24)
    y = inverse_ratio((c + 40.8) * 0.0033806626098715348)
    lr, lg, lb = trunc(y * 372.500685 + 0.4), trunc(y * 516.566505 + 0.4), trunc(y * 69.45384 + 0.4)
    t = inverse_ratio(np.arange(2049, dtype=np.float64) / 2048)
    xr, xg, xb = (trunc(0.964 * t * k + 0.4) for k in (750.65829, 279.21939, 19.85379))
    zr, zg, zb = (trunc(0.824 * t * k + 0.4) for k in (116.48655, 9.186375, 370.214355))
    L, A, B = (codes[..., i].astype(np.int64) for i in range(3))
    iy = y_index[L]
    ix = np.clip(iy + a_off[A], 0, 2048)
    iz = np.clip(iy - b_off[B], 0, 2048)
    r = xr[ix] - zr[iz] - lr[L]
    g = lg[L] + zg[iz] - xg[ix]
    b = xb[ix] + zb[iz] - lb[L]
    return np.clip(np.stack([r, g, b], axis=-1), 0, 255).astype(np.uint8)


def chroma_bits(T, w):
    k = np.arange(4096)
    corners = np.stack([(k >> 8) * 16, (k >> 4 & 15) * 16, (k & 15) * 16], axis=-1).astype(np.float64)
    L, u, v = luv(corners, (0, 0, 0)).T
    a = L * 0.01
    return ((a * a * w + (1 - w)) * (u * u + v * v) > T).astype(np.uint8)


def palette(indexes, entries, x, y, w, h):
    from PIL import Image

    area = np.ascontiguousarray(indexes[y:y + h, x:x + w])
    im = Image.frombytes("P", (w, h), area.tobytes())
    im.putpalette(entries[:, :3].reshape(-1).tolist())
    pil = np.asarray(im.convert("RGB"))
    taken = np.take(entries[:, :3], area, axis=0)
    if not np.array_equal(pil, taken):
        raise SystemExit("Pillow and numpy.take disagree")
    return pil


def main(folder):
    def src(name, dtype):
        return np.fromfile(os.path.join(folder, name + ".src"), dtype=dtype)

    with open(os.path.join(folder, "manifest.txt")) as f:
        for line in f:
            name, rule, *args = line.split()
            if rule in ("luv", "lab"):
                white = tuple(float(v) for v in args)
                rgb = src(name, np.int32).reshape(-1, 3).astype(np.float64)
                out = (luv if rule == "luv" else lab)(rgb, white).astype(np.float64)
            elif rule == "labtorgb":
                out = lab_to_rgb_float(src(name, np.uint8).reshape(-1, 3))
            elif rule in ("fwd", "inv"):
                w, h = int(args[0]), int(args[1])
                a = src(name, np.uint8).reshape(h, w, 3)
                out = forward(a) if rule == "fwd" else inverse(a)
            elif rule == "chroma":
                out = chroma_bits(float(args[0]), float(args[1]))
            elif rule == "mask":
                T, wt, w, h = float(args[0]), float(args[1]), int(args[2]), int(args[3])
                a = src(name, np.uint8).reshape(h, w, 3).astype(np.int64)
                cells = (a[..., 0] >> 4) * 256 + (a[..., 1] >> 4) * 16 + (a[..., 2] >> 4)
                out = chroma_bits(T, wt)[cells]
            elif rule == "palette":
                W, H, x, y, w, h = (int(v) for v in args)
                indexes = src(name, np.uint8).reshape(H, W)
                entries = np.fromfile(os.path.join(folder, name + ".map"), dtype=np.uint8).reshape(-1, 4)
                out = palette(indexes, entries, x, y, w, h)
            else:
                raise SystemExit("unknown rule " + rule)
            np.ascontiguousarray(out).tofile(os.path.join(folder, name + ".exp"))


if __name__ == "__main__":
    main(sys.argv[1])
