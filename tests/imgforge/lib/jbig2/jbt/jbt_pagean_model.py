#!/usr/bin/env python3
"""Sorts a page's components into lossless tokens, lossy tokens and boxes, apart from our code.

  jbt_pagean_model.py CASES ANSWERS

Each case (tests/support/opcases.py) holds a page in block "image" (any bilevel picture
Pillow reads; dark pixels are black) and "split", "limit", "largest_w", "largest_h". The page
is cut into the rows above split and the rows from it down; each part's components are
scipy.ndimage.label's, 8-connected. A component wider than largest_w or higher than
largest_h is a box (B); one less than limit wide and high a lossless token (L); any other a
lossy token (T). The answer adds block "components": one line per component, kind, left,
top, width, height and its own pixels as hex (rows packed 8 pixels a byte, first pixel in
the top bit), sorted.
"""
import io
import sys
from pathlib import Path

import numpy as np
from PIL import Image
from scipy import ndimage

sys.path.insert(0, str(Path(__file__).resolve().parents[5] / "tests" / "support"))
import opcases  # noqa: E402


def components(case):
    split, limit, lw, lh = (case.number(k) for k in ("split", "limit", "largest_w", "largest_h"))
    ink = np.asarray(Image.open(io.BytesIO(case.data["image"])).convert("L")) < 128
    lines = []
    for y0, part in ((0, ink[:split]), (split, ink[split:])):
        if part.size == 0:
            continue
        lab, _ = ndimage.label(part, np.ones((3, 3), dtype=bool))
        for i, sl in enumerate(ndimage.find_objects(lab), start=1):
            if sl is None:
                continue
            mask = lab[sl] == i
            h, w = mask.shape
            if w > lw or h > lh:
                kind = "B"
            elif w < limit and h < limit:
                kind = "L"
            else:
                kind = "T"
            rows = np.packbits(mask, axis=1).tobytes().hex()
            lines.append(f"{kind} {sl[1].start} {sl[0].start + y0} {w} {h} {rows}")
    lines.sort()
    return "".join(line + "\n" for line in lines).encode("ascii")


def main():
    cases = opcases.read(sys.argv[1])
    for case in cases:
        case.data["components"] = components(case)
    opcases.write(sys.argv[2], cases)


if __name__ == "__main__":
    main()
