#!/usr/bin/python3
"""Judges what twainapp wrote from a TWAIN source against Pillow's decode of the stored file.

  twain_judge.py native DIB IMAGE PAGE   the bitmap block: its header (size, width, height,
                                         planes, bits, palette) and every pixel
  twain_judge.py rows ROWS IMAGE PAGE    memory rows: 1-bit as NumPy's packbits (1 white),
                                         8-bit grey and 24-bit RGB as decoded
Prints "ok", or what differs, and exits 1 on a difference. PAGE counts from 1.
"""
import struct
import sys

import numpy as np
from PIL import Image


def decoded(path, page):
    img = Image.open(path)
    img.seek(page - 1)
    img.load()
    if img.mode not in ("1", "L", "RGB"):
        img = img.convert("RGB")
    return img


def native(dib_path, image_path, page):
    dib = open(dib_path, "rb").read()
    img = decoded(image_path, page)
    size, width, height, planes, bits = struct.unpack_from("<IiiHH", dib, 0)
    colours = struct.unpack_from("<I", dib, 32)[0]
    want_bits = {"1": 1, "L": 8, "RGB": 24}[img.mode]
    head = (size, width, height, planes, bits)
    if head != (40, img.width, img.height, 1, want_bits):
        return "header %s, want %s" % (head, (40, img.width, img.height, 1, want_bits))
    stride = (width * bits + 31) // 32 * 4
    offset = 40 + 4 * colours
    if len(dib) != offset + stride * height:
        return "%d bytes, want %d" % (len(dib), offset + stride * height)
    rows = np.frombuffer(dib, np.uint8, stride * height, offset).reshape(height, stride)[::-1]
    if bits == 1:
        if colours != 2:
            return "1-bit palette of %d colours" % colours
        palette = np.frombuffer(dib, np.uint8, 8, 40).reshape(2, 4)[:, 1]
        got = palette[np.unpackbits(rows, axis=1)[:, :width]]
        want = np.where(np.array(img), 255, 0).astype(np.uint8)
    elif bits == 8:
        palette = np.frombuffer(dib, np.uint8, 4 * colours, 40).reshape(colours, 4)[:, 1]
        got = palette[rows[:, :width]]
        want = np.array(img)
    else:
        got = rows[:, : 3 * width].reshape(height, width, 3)[:, :, ::-1]
        want = np.array(img)
    if not np.array_equal(got, want):
        return "%d pixels differ" % int(np.count_nonzero(got != want))
    return "ok"


def memory_rows(rows_path, image_path, page):
    data = open(rows_path, "rb").read()
    img = decoded(image_path, page)
    a = np.array(img)
    want = np.packbits(a, axis=1) if img.mode == "1" else a.reshape(img.height, -1)
    if len(data) != want.size:
        return "%d bytes, want %d" % (len(data), want.size)
    got = np.frombuffer(data, np.uint8).reshape(want.shape)
    if not np.array_equal(got, want):
        return "%d bytes differ" % int(np.count_nonzero(got != want))
    return "ok"


def main():
    what, got, image, page = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    verdict = native(got, image, page) if what == "native" else memory_rows(got, image, page)
    print(verdict)
    return 0 if verdict == "ok" else 1


if __name__ == "__main__":
    sys.exit(main())
