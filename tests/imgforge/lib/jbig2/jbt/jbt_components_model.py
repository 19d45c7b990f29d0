#!/usr/bin/env python3
"""Groups the small connected components of a page by exact equality, apart from our code.

  jbt_components_model.py CASES ANSWERS

Each case (tests/support/opcases.py) holds a page in block "image" (any bilevel picture
Pillow reads; dark pixels are black) and "limit". Components are scipy.ndimage.label's,
8-connected; those less than limit wide and less than limit high (limit 0: all) are cropped
to their box, their own pixels only, and grouped byte for byte with their size. The answer
adds block "tokens" (per token: width and height as little-endian 16-bit numbers, then its
rows packed 8 pixels a byte, first pixel in the top bit), "classes" (the class count) and
"counts" (the member counts in descending order).
"""
import io
import struct
import sys
from pathlib import Path

import numpy as np
from PIL import Image
from scipy import ndimage

sys.path.insert(0, str(Path(__file__).resolve().parents[5] / "tests" / "support"))
import opcases  # noqa: E402


def group(case):
    limit = case.number("limit")
    ink = np.asarray(Image.open(io.BytesIO(case.data["image"])).convert("L")) < 128
    lab, _ = ndimage.label(ink, np.ones((3, 3), dtype=bool))
    groups, tokens = {}, bytearray()
    for i, sl in enumerate(ndimage.find_objects(lab), start=1):
        if sl is None:
            continue
        mask = lab[sl] == i
        h, w = mask.shape
        if limit and (w >= limit or h >= limit):
            continue
        rows = np.packbits(mask, axis=1).tobytes()
        tokens += struct.pack("<HH", w, h) + rows
        key = (w, h, rows)
        groups[key] = groups.get(key, 0) + 1
    counts = sorted(groups.values(), reverse=True)
    case.data["tokens"] = bytes(tokens)
    case["classes"] = len(counts)
    case["counts"] = counts


if __name__ == "__main__":
    opcases.answer_all(group)
