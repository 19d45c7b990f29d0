"""Independent model of the scaling wrapper's own rules, in NumPy: the bilevel 2 x 2 rank
reduction at level 2 (cascaded), the snapping of a wanted size to a factor table in
single precision, and the depth changer's table, its tone table (gamma 1.1, contrast 0)
and diffusion (diffuse_model.py). The other routines the wrapper names are judged by
their own models (subsample_model.py, resconv_model.py, expand_model.py,
rescale_model.py).

Reads manifest.txt from the folder given; each line is one of
  name rank W H levels              name.src (H x W of 0/1) -> the reduced pixels
  name snap up depth W H wantW wantH -> two little-endian int32: width, height
  name depth from to invert method W H   name.src (H x W values) -> the new values
Writes name.exp.

usage: scale_model.py <folder>
"""
import os
import sys
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from diffuse_model import diffuse  # noqa: E402

F = np.float32
TABLES = {
    1: [0.0625, 0.125, 0.25, 0.5, 1, 2, 4, 8, 16],
    2: [1, 2, 4, 8, 16],
    4: [0.03125, 0.0625, 0.125, 0.25, 0.5, 0.66667, 1, 1.5, 2, 4, 8, 16],
    8: [0.03125, 0.0625, 0.125, 0.25, 0.33334, 0.5, 0.66667, 1, 1.5, 2, 4, 8, 16],
}


def rank(a, levels):
    for _ in range(levels):
        h, w = a.shape[0] // 2, a.shape[1] // 2
        blocks = a[:2 * h, :2 * w].reshape(h, 2, w, 2).sum(axis=(1, 3))
        a = (blocks >= 2).astype(np.uint8)
    return a


def snap(up, depth, W, H, want_w):
    table = [F(v) for v in TABLES[depth]]
    r = F(want_w) / F(W)
    if r in table:
        f = r
    elif up:
        f = next((v for v in table if v > r), table[-1])
    else:
        f = next((v for v in reversed(table) if v < r), table[0])
    return int(F(W) * f), int(F(H) * f)


def tone(n, reverse):
    i = np.arange(n, dtype=np.float64)
    t = np.trunc(np.trunc((i / (n - 1)) ** (1 / 1.1) * (n - 1)) * 256 / n + 0.5).astype(np.int64)
    return t[::-1] if reverse else t


def change_depth(a, src, dst, inv, method):
    a = a.astype(np.int64)
    top = (1 << src) - 1
    if dst == 1 and src in (4, 8) and method == 3:
        return diffuse(tone(top + 1, inv)[a], 1)
    if dst == 1:
        half = (top + 1) // 2
        return ((a >= half) if inv else (a < half)).astype(np.uint8)
    if src == 1 and dst in (2, 4):
        m = (1 << dst) - 1
        return np.where(a == 1, m if inv else 0, 0 if inv else m).astype(np.uint8)
    if src == 8 and dst == 2:
        return diffuse(tone(256, inv)[a], 2)
    if src == 8 and dst == 4:
        v = a >> 4
        return (15 - v if inv else v).astype(np.uint8)
    if src == 1 and dst == 8:
        return np.where(a == 1, 255 if inv else 0, 0 if inv else 255).astype(np.uint8)
    if src == 4 and dst == 8:
        return (17 * (15 - a if inv else a)).astype(np.uint8)
    raise SystemExit("no conversion %d -> %d" % (src, dst))


def main():
    folder = sys.argv[1]
    with open(os.path.join(folder, "manifest.txt")) as f:
        lines = [l.split() for l in f if l.strip()]
    for name, kind, *nums in lines:
        nums = list(map(int, nums))
        path = lambda ext: os.path.join(folder, name + ext)
        if kind == "snap":
            np.array(snap(*nums[:5]), dtype="<i4").tofile(path(".exp"))
            continue
        if kind == "rank":
            W, H, levels = nums
            a = np.fromfile(path(".src"), dtype=np.uint8).reshape(H, W)
            out = rank(a, levels)
        else:
            src, dst, inv, method, W, H = nums
            a = np.fromfile(path(".src"), dtype=np.uint8).reshape(H, W)
            out = change_depth(a, src, dst, inv, method)
        np.ascontiguousarray(out, dtype=np.uint8).tofile(path(".exp"))


main()
