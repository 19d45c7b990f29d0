"""NumPy model of the grey-by-mask operations.

Reads manifest.txt from the folder given; pixel files (.px) hold one byte per pixel, row
by row. Lines:
  op <name> <grey> <mask> <w> <h> <mw> <mh> <depth> <code>
      the grey raster (w x h) under a 1-bit mask (mw x mh, clear outside it): depth 1
      code 16 grey AND mask, 28 grey OR mask; deeper code 16 keeps the grey under set mask
      bits and is white (all ones) elsewhere, 28 is black (0) under set bits
  sel <name> <first> <second> <mask> <w> <h> <mdepth> <wide>
      first and second 8-bit (or "-" for none, white and black); a 1-bit mask takes the
      second under set bits; a 4-bit level m gives ((f 17m) >> 8) + ((s 17(15 - m)) >> 8)
      (wide: (f 17m + s (255 - 17m)) >> 8); a missing first gives (s 17(15-m) >> 8) + 17m,
      a missing second (f 17m) >> 8, neither 17m; a group of eight pixels all of level 15
      is the first unchanged (255 without one)
Writes name.exp, the result's pixels.

usage: greymaskop_model.py <folder>
"""
import os
import sys
import numpy as np


def main():
    folder = sys.argv[1]
    path = lambda f: os.path.join(folder, f)
    read = lambda n, w, h: np.fromfile(path(n + ".px"), dtype=np.uint8).astype(np.int64).reshape(h, w)
    with open(path("manifest.txt")) as f:
        lines = [l.split() for l in f if l.strip()]
    for p in lines:
        if p[0] == "op":
            name, grey, mask = p[1:4]
            w, h, mw, mh, depth, code = map(int, p[4:])
            g = read(grey, w, h)
            m = np.zeros((h, w), dtype=np.int64)
            mm = read(mask, mw, mh)
            m[: min(h, mh), : min(w, mw)] = mm[: min(h, mh), : min(w, mw)]
            white = (1 << depth) - 1
            if depth == 1:
                out = g & m if code == 16 else g | m
            elif code == 16:
                out = np.where(m == 1, g, white)
            else:
                out = np.where(m == 1, 0, g)
        else:
            name, first, second, mask = p[1:5]
            w, h, mdepth, wide = map(int, p[5:])
            m = read(mask, w, h)
            f = read(first, w, h) if first != "-" else None
            s = read(second, w, h) if second != "-" else None
            if mdepth == 1:
                fv = f if f is not None else np.full((h, w), 255)
                sv = s if s is not None else np.zeros((h, w), dtype=np.int64)
                out = np.where(m == 1, sv, fv)
            else:
                a = 17 * m
                if f is not None and s is not None:
                    out = (f * a + s * (255 - a)) >> 8 if wide else ((f * a) >> 8) + ((s * (255 - a)) >> 8)
                elif f is not None:
                    out = (f * a) >> 8
                elif s is not None:
                    out = ((s * (255 - a)) >> 8) + a
                else:
                    out = a
                groups = (w + 7) // 8
                padded = np.zeros((h, groups * 8), dtype=np.int64)
                padded[:, :w] = m
                full = np.repeat((padded.reshape(h, groups, 8) == 15).all(axis=2), 8, axis=1)[:, :w]
                out = np.where(full, f if f is not None else 255, out)
        out.astype(np.uint8).tofile(path(name + ".exp"))


main()
