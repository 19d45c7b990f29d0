"""NumPy model of the 3 x 3 row kernels.

Reads manifest.txt from the folder given; each line "name kind width height strength"
names name.src, the whole framed area ((height + 64) rows of width + 64 pixels, one byte
each, frame included), and writes name.exp, the width x height result:
  sharpen  v = (c << s) + c - (sum8 >> (3 - s)) clamped to 0..255; the left neighbour of a
           row's first pixel is 0, every other neighbour outside the image the frame's
  smooth   (w c + sum8) >> shift, (w, shift) = (56, 6), (24, 5), (8, 4), (0, 3) for strength
           0..3; column -1 is 0 in all three rows, the rest of the frame as it is

usage: sharpen_model.py <folder>
"""
import os
import sys
import numpy as np


def main():
    folder = sys.argv[1]
    path = lambda f: os.path.join(folder, f)
    with open(path("manifest.txt")) as f:
        lines = [l.split() for l in f if l.strip()]
    for name, kind, w, h, s in lines:
        w, h, s = int(w), int(h), int(s)
        P = np.fromfile(path(name + ".src"), dtype=np.uint8).astype(np.int64).reshape(h + 64, w + 64)
        if kind == "smooth":
            P[:, 31] = 0  # column -1
        win = lambda dy, dx: P[32 + dy : 32 + dy + h, 32 + dx : 32 + dx + w]
        c = win(0, 0)
        left = win(0, -1).copy()
        if kind == "sharpen":
            left[:, 0] = 0
        sum8 = win(-1, -1) + win(-1, 0) + win(-1, 1) + left + win(0, 1) + win(1, -1) + win(1, 0) + win(1, 1)
        if kind == "sharpen":
            out = np.clip((c << s) + c - (sum8 >> (3 - s)), 0, 255)
        else:
            wt, shift = (56, 24, 8, 0)[s], (6, 5, 4, 3)[s]
            out = (wt * c + sum8) >> shift
        out.astype(np.uint8).tofile(path(name + ".exp"))


main()
