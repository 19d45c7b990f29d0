#!/usr/bin/env python3
"""Grey levels of a halftone area, apart from our code.

  jbt_halftone_model.py IMAGE X Y W H CELL [X Y W H CELL ...]

Prints the grey raster of each area (rows of values separated by spaces, each area ended
by a line "--"): one value per
whole CELL x CELL cell, from its count w of white pixels: for cells of 4 and 16,
((a*a + 1) // 2 + w*a*a) // (a*a + 1), else w.
"""
import sys

import numpy as np
from PIL import Image


def main():
    ink = np.asarray(Image.open(sys.argv[1]).convert("L")) < 128
    args = list(map(int, sys.argv[2:]))
    for i in range(0, len(args), 5):
        x, y, w, h, a = args[i:i + 5]
        area = ink[y:y + h, x:x + w]
        gh, gw = h // a, w // a
        cells = area[:gh * a, :gw * a].reshape(gh, a, gw, a)
        white = a * a - cells.sum(axis=(1, 3))
        grey = ((a * a + 1) // 2 + white * a * a) // (a * a + 1) if a in (4, 16) else white
        for row in grey:
            print(" ".join(str(int(v)) for v in row))
        print("--")


if __name__ == "__main__":
    main()
