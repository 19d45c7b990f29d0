#!/usr/bin/python3
"""A NumPy model of painting a 1-bit bitmap into byte images and of filling a bitmap.

    jbt_blat_model.py DIR

runs every line of DIR/cases.txt, each one of
    grey|rgb N bits_stride bits_x bits_y img_stride img_x img_y x y w h value
    set N width height words_per_row
DIR/bits_N.bin holds the bitmap as native 32-bit words (first pixel in the most
significant bit), DIR/image_N.bin the byte image; the result goes to DIR/expected_N.bin.
"""
import os
import sys

import numpy as np


def unpack(words, stride_words):
    """Native words to one 0/1 byte per pixel, rows of 32 x stride pixels."""
    be = words.astype(">u4").view(np.uint8)
    return np.unpackbits(be).reshape(-1, stride_words * 32)


def paint(kind, d, n, args):
    bs, bx, by, istride, ix, iy, x, y, w, h, value = args
    bits = unpack(np.fromfile(os.path.join(d, "bits_%d.bin" % n), dtype=np.uint32), bs // 4)
    img = np.fromfile(os.path.join(d, "image_%d.bin" % n), dtype=np.uint8)
    px = 3 if kind == "rgb" else 1
    colour = np.array([value & 0xFF, (value >> 8) & 0xFF, (value >> 16) & 0xFF], np.uint8)
    for j in range(y, y + h):
        on = bits[j - by, x - bx:x - bx + w].astype(bool)
        start = (j - iy) * istride + (x - ix) * px
        row = img[start:start + w * px].reshape(w, px)
        row[on] = colour[:px]
        img[start:start + w * px] = row.reshape(-1)
    img.tofile(os.path.join(d, "expected_%d.bin" % n))


def fill(d, n, width, height, words):
    row = np.zeros(words * 32, np.uint8)
    row[:width] = 1
    packed = np.packbits(row).view(">u4").astype(np.uint32)
    np.tile(packed, height).tofile(os.path.join(d, "expected_%d.bin" % n))


def main():
    d = sys.argv[1]
    with open(os.path.join(d, "cases.txt")) as f:
        for line in f:
            kind, *rest = line.split()
            nums = [int(a) for a in rest]
            if kind == "set":
                fill(d, *nums)
            else:
                paint(kind, d, nums[0], nums[1:])


if __name__ == "__main__":
    main()
