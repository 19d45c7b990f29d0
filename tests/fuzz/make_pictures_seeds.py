#!/usr/bin/python3
"""Writes the seeds of pictures_fuzz.cpp into seeds/pictures: tiles of the sample scans
(the photograph and text of rabi.png, the advertisement box of pageseg1.tif) and a small
Pillow page of white text in a black band."""
import os
import struct
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFont

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "seeds", "pictures")
CORPUS = os.path.join(HERE, "..", "..", "..", "shared", "corpus")
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


def seed(name, bits, dpi, op, params):
    h, w = bits.shape
    head = struct.pack("<HHBBB", w - 1, h - 1, dpi // 2, dpi // 2, op) + bytes(params)
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(head + np.packbits(bits.astype(np.uint8), axis=None).tobytes())


def tile(path, x, y, w, h):
    a = ~np.array(Image.open(path).convert("1"), dtype=bool)
    return a[y:y + h, x:x + w]


def band():
    img = Image.new("L", (400, 300), 255)
    draw = ImageDraw.Draw(img)
    draw.rectangle((20, 20, 379, 279), fill=0)
    font = ImageFont.truetype(FONT, 21)
    for y in range(40, 250, 35):
        draw.text((40, y), "pack my box with five dozen", font=font, fill=255)
    return np.array(img) < 128


def main():
    os.makedirs(OUT, exist_ok=True)
    seed("band-text-150dpi", band(), 150, 0, [0, 0, 0, 0])
    seed("band-text-supplied-mask", band(), 150, 0, [0, 1, 0, 0])
    rabi, pageseg = os.path.join(CORPUS, "rabi.png"), os.path.join(CORPUS, "pageseg1.tif")
    if not (os.path.exists(rabi) and os.path.exists(pageseg)):
        sys.exit("the sample scans are missing")
    seed("rabi-photo-edge", tile(rabi, 200, 1600, 256, 256), 300, 0, [0, 0, 0, 0])
    seed("rabi-text", tile(rabi, 300, 2000, 256, 200), 300, 0, [1, 0, 0, 0])
    seed("pageseg-box", tile(pageseg, 1400, 1800, 256, 256), 300, 0, [0, 0, 0, 0])


if __name__ == "__main__":
    main()
