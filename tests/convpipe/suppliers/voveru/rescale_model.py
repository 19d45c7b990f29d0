"""Independent model of the rescaling of rasters, per pixel with NumPy and written from the
rules rather than from the code: nearest-neighbour sampling in 16.16 steps, the bilinear
interpolation in eighths (weight entries from their formulas, next phase, group codes,
bit 0 dropped) and the masked minimum reduction.

Reads manifest.txt from the folder given; each line starts "name op" and goes on with:
  near  sw sh W H                       name.src (sh x sw uint8) -> name.exp (H x W)
  grey  depth sw sh W H                 the same, 4- or 8-bit values
  mmin  w h cw ch W H hscale vscale first
        name.mask (h x w, 0/1), name.col (ch x cw), name.dst (H x W, the destination
        before the call) -> name.exp (H x W)
Writes name.exp as uint8 values, row by row.

usage: rescale_model.py <folder>
"""
import math
import os
import sys
import numpy as np


def nearest(img, W, H):
    sh, sw = img.shape
    cs, rs = (sw << 16) // W, (sh << 16) // H
    cols = (np.arange(W, dtype=np.int64) * cs) >> 16
    rows = (np.arange(H, dtype=np.int64) * rs) >> 16
    return img[rows][:, cols]


def entries(p, a, b, an):
    """High and low bytes of the four parts for even sample value p, column phase a, row
    phase b and next phase an: (hi0..hi3), (lo0..lo3)."""
    def parts(ph):
        L = p * (8 - ph) // 8
        R = p - L
        Lw, Rw = L * (8 - b) // 8, R * (8 - b) // 8
        return (Lw, Rw, L - Lw, R - Rw)
    return parts(a), parts(an)


def next_phase(a, step):
    n = ((2048 * a + step + 1024) >> 11) & 7
    if n == 0 and ((2048 * a + step) >> 11) & 7 == 7:
        n = 7
    return n


def group_code(g, s):
    e = (4 * g * s) & 16383
    if e + s <= 16383:
        return 0 if ((e + 2 * s) & 16383) + s <= 16383 else 1
    if ((e + s) & 16383) + s <= 16383:
        return 2
    if ((e + 2 * s) & 16383) + s <= 16383:
        return 3
    return 4


REUSING = {0: (1, 3), 1: (1,), 2: (2,), 3: (3,), 4: ()}


def grey8(img, W, H):
    sh, sw = img.shape
    cs = int(sw / W * 16384)
    rs = int(sh / H * 2048)
    # The source extended by a copy of its last column and row, bit 0 dropped.
    ext = np.zeros((sh + 1, sw + 1), dtype=np.int64)
    ext[:sh, :sw] = img
    ext[:sh, sw] = img[:, sw - 1]
    ext[sh, :] = ext[sh - 1, :]
    ext &= ~1
    # Per output column: source column, phase, and whether the low bytes are taken.
    picks = []
    for i in range(W):
        code = group_code(i // 4, cs)
        if i > 0 and (i % 4) in REUSING[code]:
            x, a, _ = picks[-1]
            picks.append((x, a, True))
        else:
            X = i * cs
            picks.append((X >> 14, (X >> 11) & 7, False))
    out = np.zeros((H, W), dtype=np.int64)
    for j in range(H):
        Y = j * rs
        y, b = Y >> 11, (Y >> 8) & 7
        for i, (x, a, low) in enumerate(picks):
            q = (ext[y, x], ext[y, x + 1], ext[y + 1, x], ext[y + 1, x + 1])
            an = next_phase(a, cs)
            tot = 0
            for k in range(4):
                hi, lo = entries(int(q[k]), a, b, an)
                tot += (lo if low else hi)[k]
            out[j, i] = tot
    return out


def grey(img, depth, W, H):
    if depth == 8:
        return grey8(img, W, H)
    return grey8(img.astype(np.int64) * 17, W, H) >> 4


def masked_min(mask, col, dst, hs, vs, first):
    h, w = mask.shape
    H, W = dst.shape
    out = dst.astype(np.int64).copy()
    hs, vs = float(np.float32(hs)), float(np.float32(vs))
    for y in range(h):
        dy = min(int(math.floor((first + y) * vs + 0.5)), H - 1)
        for x in range(w):
            if not mask[y, x]:
                continue
            dx = min(int(math.floor(x * hs)), W - 1)
            v = max(int(col[y, x]), 2)
            t = out[dy, dx]
            if v < t or t < 2:
                out[dy, dx] = v
    return out


def load(folder, name, ext, h, w):
    return np.fromfile(os.path.join(folder, name + ext), dtype=np.uint8).reshape(h, w)


def main(folder):
    with open(os.path.join(folder, "manifest.txt")) as f:
        for line in f:
            a = line.split()
            name, op = a[0], a[1]
            if op == "near":
                sw, sh, W, H = map(int, a[2:6])
                out = nearest(load(folder, name, ".src", sh, sw), W, H)
            elif op == "grey":
                depth, sw, sh, W, H = map(int, a[2:7])
                out = grey(load(folder, name, ".src", sh, sw), depth, W, H)
            else:
                w, h, cw, ch, W, H = map(int, a[2:8])
                hs, vs, first = float(a[8]), float(a[9]), int(a[10])
                out = masked_min(load(folder, name, ".mask", h, w), load(folder, name, ".col", ch, cw),
                                 load(folder, name, ".dst", H, W), hs, vs, first)
            np.ascontiguousarray(out, dtype=np.uint8).tofile(os.path.join(folder, name + ".exp"))


if __name__ == "__main__":
    main(sys.argv[1])
