#!/usr/bin/python3
"""A NumPy model of painting a 1-bit bitmap into byte images and of filling a bitmap.

    jbt_blat_model.py CASES ANSWERS

Each case (tests/support/opcases.py) is one of
    kind=grey|rgb  bits_stride bits_x bits_y img_stride img_x img_y x y w h value,
                   blocks "bits" (the bitmap as native 32-bit words, first pixel in the
                   most significant bit) and "image" (the byte image painted into)
    kind=set       width height words_per_row
and is answered with block "out": the image after painting, or the filled bitmap's words.
"""
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[5] / "tests" / "support"))
import opcases  # noqa: E402


def unpack(words, stride_words):
    """Native words to one 0/1 byte per pixel, rows of 32 x stride pixels."""
    be = words.astype(">u4").view(np.uint8)
    return np.unpackbits(be).reshape(-1, stride_words * 32)


def paint(case):
    bs, bx, by, istride, ix, iy, x, y, w, h, value = (case.number(k) for k in (
        "bits_stride", "bits_x", "bits_y", "img_stride", "img_x", "img_y", "x", "y", "w", "h", "value"))
    bits = unpack(np.frombuffer(case.data["bits"], dtype=np.uint32), bs // 4)
    img = np.frombuffer(case.data["image"], dtype=np.uint8).copy()
    px = 3 if case["kind"] == "rgb" else 1
    colour = np.array([value & 0xFF, (value >> 8) & 0xFF, (value >> 16) & 0xFF], np.uint8)
    for j in range(y, y + h):
        on = bits[j - by, x - bx:x - bx + w].astype(bool)
        start = (j - iy) * istride + (x - ix) * px
        row = img[start:start + w * px].reshape(w, px)
        row[on] = colour[:px]
        img[start:start + w * px] = row.reshape(-1)
    return img.tobytes()


def fill(case):
    width, height, words = case.number("width"), case.number("height"), case.number("words_per_row")
    row = np.zeros(words * 32, np.uint8)
    row[:width] = 1
    packed = np.packbits(row).view(">u4").astype(np.uint32)
    return np.tile(packed, height).tobytes()


def main():
    cases = opcases.read(sys.argv[1])
    for case in cases:
        case.data["out"] = fill(case) if case["kind"] == "set" else paint(case)
    opcases.write(sys.argv[2], cases)


if __name__ == "__main__":
    main()
