"""NumPy model of the threshold family.

Reads manifest.txt from the folder given. Lines:
  band <name> <src> <width> <height> <depth> <low> <high> <mode>
      src.px holds width x height pixels (uint8, row by row); writes name.exp, the 1-bit
      rows as little-endian uint32 words, (width + 31) // 32 a row, first pixel in the
      most significant bit, 0 past the width. The kernel is chosen by the band's shape:
      top bit for the half ranges, a single threshold where the band touches 0 or the
      largest value, else the band; the 8-bit threshold and band kernels compare values
      halved. An empty band (low > high) sets nothing inside and everything outside.
  map <name> <src> <width> <height> <thr> <tw> <th> <mode>
      thr.px holds tw x th threshold pixels; each image pixel (x, y) takes threshold
      pixel (x * sx >> 16, y * sy >> 16), sx = (tw << 16) // width (same for rows), tw and th
      first cut to the image's size; mode 1000 sets value/2 < threshold/2, others >=.

usage: threshold_model.py <folder>
"""
import os
import sys
import numpy as np


def bits_of(value, depth, low, high, mode):
    X, M = (1 << depth) - 1, 1 << (depth - 1)
    inside = mode == 1000
    v = value.astype(np.int64)
    half = v >> 1 if depth == 8 else v

    def at(t):
        return half >= ((t >> 1) if depth == 8 else t)

    if (low, high) == (M, X):
        r = v >= M if inside else v < M
    elif (low, high) == (0, M - 1):
        r = v < M if inside else v >= M
    elif low == 0 and high == X:
        r = np.full(v.shape, inside)
    elif low == 0:
        r = ~at(high + 1) if inside else at(high + 1)
    elif high == X:
        r = at(low) if inside else ~at(low)
    elif low > high:
        r = np.full(v.shape, not inside)
    else:
        if depth == 8:
            lo = low >> 1
            r = (half >= lo) & (half <= lo + ((high - low) >> 1))
        else:
            r = (v >= low) & (v <= high)
        r = r if inside else ~r
    return r


def pack(bits):
    h, w = bits.shape
    words = (w + 31) // 32
    padded = np.zeros((h, words * 32), dtype=np.uint64)
    padded[:, :w] = bits
    weights = np.uint64(1) << np.arange(31, -1, -1, dtype=np.uint64)
    return (padded.reshape(h, words, 32) * weights).sum(axis=2).astype("<u4")


def main():
    folder = sys.argv[1]
    path = lambda f: os.path.join(folder, f)
    cache = {}

    def pixels(name, w, h):
        if name not in cache:
            cache[name] = np.fromfile(path(name + ".px"), dtype=np.uint8).reshape(h, w)
        return cache[name]

    with open(path("manifest.txt")) as f:
        for line in f:
            p = line.split()
            if not p:
                continue
            if p[0] == "band":
                name, src = p[1], p[2]
                w, h, depth, low, high, mode = map(int, p[3:])
                bits = bits_of(pixels(src, w, h), depth, low, high, mode)
            else:
                name, src, thr = p[1], p[2], p[5]
                w, h, tw, th, mode = int(p[3]), int(p[4]), int(p[6]), int(p[7]), int(p[8])
                img = pixels(src, w, h).astype(np.int64)
                t = pixels(thr, tw, th).astype(np.int64)
                tw, th = min(tw, w), min(th, h)
                sx, sy = (tw << 16) // w, (th << 16) // h
                cols = (np.arange(w, dtype=np.int64) * sx) >> 16
                rows = (np.arange(h, dtype=np.int64) * sy) >> 16
                m = t[rows][:, cols]
                bits = (img >> 1) < (m >> 1) if mode == 1000 else (img >> 1) >= (m >> 1)
            pack(bits).tofile(path(name + ".exp"))


main()
