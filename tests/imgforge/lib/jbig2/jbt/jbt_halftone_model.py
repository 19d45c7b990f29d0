#!/usr/bin/env python3
"""Grey levels of a halftone area, apart from our code.

  jbt_halftone_model.py IMAGE X Y W H CELL

Prints the grey raster of the area (rows of values separated by spaces): one value per
whole CELL x CELL cell, from its count w of white pixels: for cells of 4 and 16,
((a*a + 1) // 2 + w*a*a) // (a*a + 1), else w.
"""
import sys

import numpy as np
from PIL import Image


def main():
    path = sys.argv[1]
    x, y, w, h, a = map(int, sys.argv[2:7])
    ink = np.asarray(Image.open(path).convert("L")) < 128
    area = ink[y:y + h, x:x + w]
    gh, gw = h // a, w // a
    cells = area[:gh * a, :gw * a].reshape(gh, a, gw, a)
    white = a * a - cells.sum(axis=(1, 3))
    grey = ((a * a + 1) // 2 + white * a * a) // (a * a + 1) if a in (4, 16) else white
    for row in grey:
        print(" ".join(str(int(v)) for v in row))


if __name__ == "__main__":
    main()
