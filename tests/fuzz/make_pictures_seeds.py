#!/usr/bin/python3
"""Writes the seeds of pictures_fuzz.cpp into seeds/pictures: tiles of the sample scans
(the photograph and text of rabi.png, the advertisement box of pageseg1.tif) and a small
Pillow page of white text in a black band, as 1-bit pages for the mask and the halftone
pictures and, blurred by sigma 1, as grey pages for the grey crops and regions."""
import os
import struct
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFont
from scipy import ndimage

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "seeds", "pictures")
CORPUS = os.path.join(HERE, "..", "..", "..", "shared", "corpus")
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


def seed(name, bits, dpi, op, params):
    h, w = bits.shape
    head = struct.pack("<HHBBB", w - 1, h - 1, dpi // 2, dpi // 2, op) + bytes(params)
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(head + np.packbits(bits.astype(np.uint8), axis=None).tobytes())


def grey_seed(name, bits, dpi, op, params):
    h, w = bits.shape
    head = struct.pack("<HHBBB", w - 1, h - 1, dpi // 2, dpi // 2, op) + bytes(params)
    grey = ndimage.gaussian_filter(np.where(bits, 0.0, 255.0), 1.0)
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(head + np.clip(np.rint(grey), 0, 255).astype(np.uint8).tobytes())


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
    # Halftone pictures: factor 2, line size 2, rank 1, minimum 4 x 4; factor 1 on the band.
    seed("rabi-photo-halftones", tile(rabi, 200, 1600, 128, 128), 300, 1, [1, 2, 1, 0x11])
    seed("band-text-halftones", band()[:160, :200], 150, 1, [0, 0, 1, 0])
    seed("pageseg-box-halftones", tile(pageseg, 1400, 1800, 256, 256), 300, 1, [2, 8, 1, 0x22])
    # Grey pages, small since every prefix and flip replays the whole page: thresholds 220
    # and 200, factor 4, line size 8, rank 1, smoothing 1 or 5.
    grey_seed("rabi-photo-grey-crops", tile(rabi, 200, 1600, 128, 128), 300, 2, [220, 200, 0x82, 0x24])
    grey_seed("pageseg-grey-regions", tile(pageseg, 1400, 1800, 128, 128), 300, 3, [220, 200, 0x82, 0x00])
    grey_seed("band-grey-crops", band()[:96, :128], 150, 2, [200, 128, 0x11, 0x48])
    grey_seed("refused-band-grey-smoothing", band()[:64, :64], 150, 3, [200, 128, 0x11, 0x14])

if __name__ == "__main__":
    main()
