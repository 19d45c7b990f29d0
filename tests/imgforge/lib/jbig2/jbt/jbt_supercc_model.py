#!/usr/bin/env python3
"""Single-colour components of a colour page, apart from our code.

  jbt_supercc_model.py IMAGE OUT

IMAGE is an RGB picture Pillow reads. For every colour but white, the pixels of that colour
are labelled by scipy.ndimage.label, 8-connected. Writes one line per component to OUT:
colour as RRGGBB hex, left, top, right, bottom, pixel count and its own pixels as hex (rows
packed 8 pixels a byte, first pixel in the top bit), sorted.
"""
import sys

import numpy as np
from PIL import Image
from scipy import ndimage


def main():
    rgb = np.asarray(Image.open(sys.argv[1]).convert("RGB")).astype(np.uint32)
    code = rgb[..., 0] << 16 | rgb[..., 1] << 8 | rgb[..., 2]
    lines = []
    for colour in np.unique(code):
        if colour == 0xFFFFFF:
            continue
        lab, _ = ndimage.label(code == colour, np.ones((3, 3), dtype=bool))
        for i, sl in enumerate(ndimage.find_objects(lab), start=1):
            mask = lab[sl] == i
            rows = np.packbits(mask, axis=1).tobytes().hex()
            lines.append(f"{int(colour):06x} {sl[1].start} {sl[0].start} {sl[1].stop - 1} "
                         f"{sl[0].stop - 1} {int(mask.sum())} {rows}")
    lines.sort()
    with open(sys.argv[2], "w") as f:
        f.write("\n".join(lines) + ("\n" if lines else ""))


if __name__ == "__main__":
    main()
