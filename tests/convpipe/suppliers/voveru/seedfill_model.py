"""Independent model of the seed fills, fills from the border, grey propagation and
component boxes, in NumPy and SciPy.

Reads manifest.txt from the folder given. Each line "name kind width height args..."
names input files and writes name.exp. Pages are height x width bytes, row by row (1-bit
pages hold 0 or 1):
  recon conn             name.seed, name.mask: scipy.ndimage.binary_propagation of
                         seed AND mask inside the mask (conn 8 or 4); 0/1 bytes
  hsweep dir / vsweep dir  name.seed, name.mask: one sweep along rows (1 right, 2 left,
                         3 both) or columns (1 down, 2 up, 3 down then up)
  edges set              name.src: the page OR its background 4-connected to the edges
                         of the set (1 left, 2 right, 4 top, 8 bottom); set 15 is checked
                         against scipy.ndimage.binary_fill_holes as well
  grey depth channels darken   name.mask (fill where 1), name.g0 [.g1 .g2]: both passes
                         in their neighbour order with a map of depth bits, the later of
                         equally near neighbours winning; darken 1 lowers by distance;
                         writes the channels one after the other
  boxes conn             name.src: "x y w h pixels runs" per component, head of the
                         list first, as int32

usage: seedfill_model.py <folder>
"""
import os
import sys

import numpy as np
from scipy import ndimage

FOUR = ndimage.generate_binary_structure(2, 1)
EIGHT = np.ones((3, 3), bool)


def load(folder, name, ext, w, h):
    return np.fromfile(os.path.join(folder, name + "." + ext), np.uint8).reshape(h, w)


def runs(row):
    hit = np.concatenate(([0], row.astype(np.int8), [0]))
    d = np.diff(hit)
    return list(zip(np.nonzero(d == 1)[0], np.nonzero(d == -1)[0]))  # [start, stop)


def hsweep(seed, mask, direction):
    out = seed & mask
    if direction not in (1, 2, 3):
        return out
    res = out.copy()
    for y in range(out.shape[0]):
        for a, b in runs(mask[y]):
            s = np.nonzero(out[y, a:b])[0]
            if len(s) == 0:
                continue
            if direction == 1:
                res[y, a + s[0]:b] = 1
            elif direction == 2:
                res[y, a:a + s[-1] + 1] = 1
            else:
                res[y, a:b] = 1
    return res


def vsweep(seed, mask, direction):
    out = (seed & mask).copy()
    h = out.shape[0]
    if direction in (1, 3):
        for y in range(1, h):
            out[y] = (out[y] | out[y - 1]) & mask[y]
    if direction in (2, 3):
        for y in range(h - 2, -1, -1):
            out[y] = (out[y] | out[y + 1]) & mask[y]
    return out


def edges(src, edge_set):
    bg = src == 0
    labels, n = ndimage.label(bg, structure=FOUR)
    touch = set()
    if edge_set & 1:
        touch |= set(labels[:, 0].tolist())
    if edge_set & 2:
        touch |= set(labels[:, -1].tolist())
    if edge_set & 4:
        touch |= set(labels[0, :].tolist())
    if edge_set & 8:
        touch |= set(labels[-1, :].tolist())
    touch.discard(0)
    out = src.astype(bool) | np.isin(labels, list(touch))
    if edge_set == 15:
        holes = ndimage.binary_fill_holes(src.astype(bool)) & ~src.astype(bool)
        assert (out == ~holes).all(), "border fill differs from binary_fill_holes"
    return out.astype(np.uint8)


# Update orders: (pixel of the group, neighbour) with neighbours L, U, R, D.
FWD8 = [(0, "L"), (3, "U"), (1, "L"), (0, "U"), (2, "L"), (1, "U"), (3, "L"), (2, "U")]
BWD8 = [(3, "R"), (0, "D"), (2, "R"), (3, "D"), (1, "R"), (2, "D"), (0, "R"), (1, "D")]
STEP = {"L": (-1, 0), "U": (0, -1), "R": (1, 0), "D": (0, 1)}


def grey(chans, fill, depth, darken):
    h, w = fill.shape
    top = 255 if depth == 8 else 65535
    dist = np.where(fill, top, 0).astype(np.int64)
    chans = [c.astype(np.int64).copy() for c in chans]

    def take(x, y, n):
        dx, dy = STEP[n]
        nx, ny = x + dx, y + dy
        if not (0 <= x < w and 0 <= nx < w and 0 <= ny < h):
            return
        if dist[ny, nx] < dist[y, x]:
            dist[y, x] = dist[ny, nx] + 1
            for c in chans:
                c[y, x] = c[ny, nx]

    for y in range(h):
        if y == 0:
            for x in range(w):
                take(x, y, "L")
        elif depth == 16:
            for x in range(w):
                for n in (("L", "U") if x % 2 == 0 else ("U", "L")):
                    take(x, y, n)
        else:
            for g in range(0, w, 4):
                for p, n in FWD8:
                    take(g + p, y, n)
    for y in range(h - 1, -1, -1):
        if y == h - 1:
            for x in range(w - 1, -1, -1):
                take(x, y, "R")
        elif depth == 16:
            for x in range(w - 1, -1, -1):
                for n in (("R", "D") if x % 2 == 1 else ("D", "R")):
                    take(x, y, n)
        else:
            for g in range((w - 1) // 4 * 4, -1, -4):
                for p, n in BWD8:
                    take(g + p, y, n)
    if darken:
        half = dist // 2
        c = chans[0]
        chans[0] = np.where(half >= 1, np.where(half > c // 2, c // 2, c - half), c)
    return np.concatenate([c.astype(np.uint8).ravel() for c in chans])


def boxes(src, conn):
    img = src.astype(bool)
    labels, n = ndimage.label(img, structure=EIGHT if conn == 8 else FOUR)
    out = []
    starts = img.copy()
    starts[:, 1:] &= ~img[:, :-1]
    run_counts = np.bincount(labels[starts], minlength=n + 1)
    for k, sl in enumerate(ndimage.find_objects(labels)):
        ys, xs = sl
        sub = labels[sl] == k + 1
        last = np.nonzero(sub[-1])[0].max() + xs.start
        out.append(((ys.stop, last), [xs.start, ys.start, xs.stop - xs.start, ys.stop - ys.start,
                                      int(sub.sum()), int(run_counts[k + 1])]))
    out.sort(key=lambda o: o[0], reverse=True)   # the last finished at the head
    return np.array([v for _, rec in out for v in rec], "<i4")


def main():
    folder = sys.argv[1]
    for line in open(os.path.join(folder, "manifest.txt")):
        parts = line.split()
        if not parts:
            continue
        name, kind, w, h = parts[0], parts[1], int(parts[2]), int(parts[3])
        args = [int(a) for a in parts[4:]]
        if kind == "recon":
            seed, mask = load(folder, name, "seed", w, h) != 0, load(folder, name, "mask", w, h) != 0
            out = ndimage.binary_propagation(seed & mask, mask=mask,
                                             structure=EIGHT if args[0] == 8 else FOUR)
            out = out.astype(np.uint8)
        elif kind in ("hsweep", "vsweep"):
            seed, mask = load(folder, name, "seed", w, h), load(folder, name, "mask", w, h)
            out = (hsweep if kind == "hsweep" else vsweep)(seed & 1, mask & 1, args[0])
        elif kind == "edges":
            out = edges(load(folder, name, "src", w, h), args[0])
        elif kind == "grey":
            depth, channels, darken = args
            fill = load(folder, name, "mask", w, h) != 0
            chans = [load(folder, name, "g%d" % c, w, h) for c in range(channels)]
            out = grey(chans, fill, depth, darken)
        elif kind == "boxes":
            out = boxes(load(folder, name, "src", w, h), args[0])
        else:
            sys.exit("unknown kind " + kind)
        out.astype(out.dtype).tofile(os.path.join(folder, name + ".exp"))


if __name__ == "__main__":
    main()
