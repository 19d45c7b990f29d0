#!/usr/bin/env python3
"""Sorts a page's components into lossless tokens, lossy tokens and boxes, apart from our code.

  jbt_pagean_model.py IMAGE SPLIT LIMIT LARGEST_W LARGEST_H OUT

IMAGE is any bilevel picture Pillow reads (dark pixels are black). The page is cut into the
rows above SPLIT and the rows from it down; each part's components are scipy.ndimage.label's,
8-connected. A component wider than LARGEST_W or higher than LARGEST_H is a box (B); one
less than LIMIT wide and high a lossless token (L); any other a lossy token (T). Writes one
line per component to OUT: kind, left, top, width, height and its own pixels as hex (rows
packed 8 pixels a byte, first pixel in the top bit), sorted.
"""
import sys

import numpy as np
from PIL import Image
from scipy import ndimage


def main():
    path, split, limit, lw, lh, out = sys.argv[1:7]
    split, limit, lw, lh = int(split), int(limit), int(lw), int(lh)
    ink = np.asarray(Image.open(path).convert("L")) < 128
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
    with open(out, "w") as f:
        f.write("\n".join(lines) + ("\n" if lines else ""))


if __name__ == "__main__":
    main()
