"""Independent model of colour Floyd-Steinberg error diffusion, written from the rule:
shares s3 = trunc(0.1875 e + 0.5), s5 = trunc(0.3125 e + 0.5), s1 = trunc(0.0625 e + 0.5)
(cut toward zero), s7 = e - s3 - s5 - s1; rows top to bottom, each left to right, the
right carry and the pending below-right share 0 at every row start; the sums from the
row above carried from row to row.

Reads manifest.txt from the folder given; each line is one of
  name cube W H a b c offset    name.src (H x W x 3 RGB), name.tables (red, green, blue,
                                256 each) -> name.exp: H x W indices
  name map W H offset count     the same plus name.cmap (count x 3) and name.inv (4096)
  name inv count sample         name.cmap -> name.exp: the 4096-cell inverse map, each
                                cell the first entry of least squared distance to the
                                sample colour (sample r, sample g, sample b)
Cube channel of L levels, step 255 / (L - 1): level(v) = trunc(v / step + 0.5), recon(v)
= trunc(level step + 0.5) (one level: 0 and 0); the sum u is not clamped, its level and
reconstruction are those of u clamped to 0..255, its error u - recon. Map: each sum is
clamped to 0..255 before the lookup; the error is the difference from the chosen entry.

usage: cfloyd_model.py <folder>
"""
import math
import os
import sys
import numpy as np


def shares(e):
    s3 = math.trunc(0.1875 * e + 0.5)
    s5 = math.trunc(0.3125 * e + 0.5)
    s1 = math.trunc(0.0625 * e + 0.5)
    return s3, s5, e - s3 - s5 - s1, s1


def level_tables(L):
    if L == 1:
        return [0] * 256, [0] * 256
    step = 255.0 / (L - 1)
    level = [math.trunc(v / step + 0.5) for v in range(256)]
    return level, [math.trunc(l * step + 0.5) for l in level]


def spread(below, x, w, e, carry_pending):
    s3, s5, s7, s1 = shares(e)
    if x > 0:
        below[x - 1] += s3
    below[x] = s5 + carry_pending[1]
    carry_pending[0] = s7
    carry_pending[1] = s1


def cube(src, tables, a, b, c, offset):
    h, w, _ = src.shape
    out = np.full((h, w), offset, dtype=np.int64)
    factors = (b * c, c, 1)
    below = [[0] * w for _ in range(3)]
    lt = [level_tables(L) for L in (a, b, c)]
    for y in range(h):
        for ch in range(3):
            level, recon = lt[ch]
            cp = [0, 0]
            for x in range(w):
                u = int(tables[ch][src[y, x, ch]]) + cp[0] + below[ch][x]
                uc = min(255, max(0, u))
                out[y, x] += level[uc] * factors[ch]
                spread(below[ch], x, w, u - recon[uc], cp)
    return out.astype(np.uint8)


def colormap_lookup(src, tables, cmap, inv, offset):
    h, w, _ = src.shape
    out = np.zeros((h, w), dtype=np.uint8)
    below = [[0] * w for _ in range(3)]
    for y in range(h):
        cps = [[0, 0] for _ in range(3)]
        for x in range(w):
            v = [min(255, max(0, cps[ch][0] + int(tables[ch][src[y, x, ch]]) + below[ch][x]))
                 for ch in range(3)]
            index = int(inv[(v[0] >> 4) * 256 + (v[1] >> 4) * 16 + (v[2] >> 4)])
            out[y, x] = offset + index
            for ch in range(3):
                spread(below[ch], x, w, v[ch] - int(cmap[index, ch]), cps[ch])
    return out


def inverse(cmap, sample):
    cells = np.arange(16) * sample
    r, g, b = np.meshgrid(cells, cells, cells, indexing="ij")
    colours = np.stack([r.ravel(), g.ravel(), b.ravel()], axis=1).astype(np.int64)
    d = ((colours[:, None, :] - cmap[None, :, :].astype(np.int64)) ** 2).sum(axis=2)
    return np.argmin(d, axis=1).astype(np.uint8)


def main():
    folder = sys.argv[1]
    with open(os.path.join(folder, "manifest.txt")) as f:
        lines = [l.split() for l in f if l.strip()]
    for name, kind, *nums in lines:
        path = lambda ext: os.path.join(folder, name + ext)
        nums = list(map(int, nums))
        if kind == "inv":
            count, sample = nums
            cmap = np.fromfile(path(".cmap"), dtype=np.uint8).reshape(count, 3)
            inverse(cmap, sample).tofile(path(".exp"))
            continue
        w, h = nums[0], nums[1]
        src = np.fromfile(path(".src"), dtype=np.uint8).reshape(h, w, 3)
        tables = np.fromfile(path(".tables"), dtype=np.uint8).reshape(3, 256)
        if kind == "cube":
            a, b, c, offset = nums[2:]
            cube(src, tables, a, b, c, offset).tofile(path(".exp"))
        else:
            offset, count = nums[2:]
            cmap = np.fromfile(path(".cmap"), dtype=np.uint8).reshape(count, 3)
            inv = np.fromfile(path(".inv"), dtype=np.uint8)
            colormap_lookup(src, tables, cmap, inv, offset).tofile(path(".exp"))


main()
