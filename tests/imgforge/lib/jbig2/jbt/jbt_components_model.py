#!/usr/bin/env python3
"""Groups the small connected components of a page by exact equality, apart from our code.

  jbt_components_model.py IMAGE LIMIT OUTDIR

IMAGE is any bilevel picture Pillow reads (dark pixels are black). Components are
scipy.ndimage.label's, 8-connected; those less than LIMIT wide and less than LIMIT high
(LIMIT 0: all) are cropped to their box, their own pixels only, and grouped byte for byte
with their size. Writes OUTDIR/tokens.bin (per token: width and height as little-endian
16-bit numbers, then its rows packed 8 pixels a byte, first pixel in the top bit) and
OUTDIR/groups.txt (the class count, then the member counts in descending order).
"""
import os
import struct
import sys

import numpy as np
from PIL import Image
from scipy import ndimage


def main():
    path, limit, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    ink = np.asarray(Image.open(path).convert("L")) < 128
    lab, _ = ndimage.label(ink, np.ones((3, 3), dtype=bool))
    groups = {}
    with open(os.path.join(out, "tokens.bin"), "wb") as f:
        for i, sl in enumerate(ndimage.find_objects(lab), start=1):
            if sl is None:
                continue
            mask = lab[sl] == i
            h, w = mask.shape
            if limit and (w >= limit or h >= limit):
                continue
            rows = np.packbits(mask, axis=1).tobytes()
            f.write(struct.pack("<HH", w, h) + rows)
            key = (w, h, rows)
            groups[key] = groups.get(key, 0) + 1
    counts = sorted(groups.values(), reverse=True)
    with open(os.path.join(out, "groups.txt"), "w") as f:
        f.write("%d\n%s\n" % (len(counts), " ".join(map(str, counts))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
