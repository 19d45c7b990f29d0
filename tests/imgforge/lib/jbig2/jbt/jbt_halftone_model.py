#!/usr/bin/env python3
"""Grey levels of a halftone area, apart from our code.

  jbt_halftone_model.py CASES ANSWERS

Each case (tests/support/opcases.py) holds a page in block "image" (any bilevel picture
Pillow reads) and an area "x", "y", "w", "h" with its "cell" size a. The answer adds block
"grey": the area's grey raster as text, rows of values separated by spaces, one value per
whole a x a cell, from its count w of white pixels: for cells of 4 and 16,
((a*a + 1) // 2 + w*a*a) // (a*a + 1), else w.
"""
import io
import sys
from pathlib import Path

import numpy as np
from PIL import Image

sys.path.insert(0, str(Path(__file__).resolve().parents[5] / "tests" / "support"))
import opcases  # noqa: E402


def grey(case):
    ink = np.asarray(Image.open(io.BytesIO(case.data["image"])).convert("L")) < 128
    x, y, w, h, a = (case.number(k) for k in ("x", "y", "w", "h", "cell"))
    area = ink[y:y + h, x:x + w]
    gh, gw = h // a, w // a
    cells = area[:gh * a, :gw * a].reshape(gh, a, gw, a)
    white = a * a - cells.sum(axis=(1, 3))
    levels = ((a * a + 1) // 2 + white * a * a) // (a * a + 1) if a in (4, 16) else white
    return "".join(" ".join(str(int(v)) for v in row) + "\n" for row in levels).encode("ascii")


def main():
    cases = opcases.read(sys.argv[1])
    for case in cases:
        case.data["grey"] = grey(case)
    opcases.write(sys.argv[2], cases)


if __name__ == "__main__":
    main()
