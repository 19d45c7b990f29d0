#!/usr/bin/env python3
"""Pages for the binary skew analysis, with their true skew: text set in DejaVu Sans at
300 dpi by Pillow and turned by SciPy (nearest neighbour) from -3 to 3 degrees in quarter
degrees; a dithered halftone page; and the corpus bilevel scans turned by 1 and 2 degrees
by ImageMagick (`convert -rotate`), when the corpus is given.

Usage: binskewangle_pages.py CASEFILE [CORPUSDIR]

Each case gives width, lines and the turn in degrees ("turn_mdeg", thousandths,
counter-clockwise as seen, so that lines rise to the right; "halftone" for the halftone
page; "corpus" names the scan). "bits" holds the page's rows packed 8 pixels a byte, first
pixel in the most significant bit, 1 for ink, each row padded to a byte.
"""
import io
import os
import subprocess
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFont
from scipy import ndimage

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402

WORDS = ("the quick brown fox jumps over a lazy dog while scanners read pages of text and "
         "estimate how far each line slopes across the sheet").split()


def text_page(width, height, rng):
    img = Image.new("L", (width, height), 255)
    draw = ImageDraw.Draw(img)
    font = ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 42)  # 10 pt at 300 dpi
    y = 120
    while y < height - 160:
        line, x = [], 0
        while True:
            w = WORDS[int(rng.integers(len(WORDS)))]
            if draw.textlength(" ".join(line + [w]), font=font) > width - 300:
                break
            line.append(w)
        draw.text((150, y), " ".join(line), font=font, fill=0)
        y += 58 + int(rng.integers(0, 6))
    return np.asarray(img) < 128


def case(name, ink, turn_mdeg, **extra):
    c = opcases.Case(name=name, width=ink.shape[1], lines=ink.shape[0], turn_mdeg=turn_mdeg, **extra)
    c.data["bits"] = np.packbits(ink.astype(np.uint8), axis=1).tobytes()
    return c


def main():
    rng = np.random.default_rng(223)
    made = []
    base = text_page(1400, 1100, rng)
    for q in range(-12, 13):
        deg = q * 0.25
        turned = ndimage.rotate(base, deg, order=0, reshape=False, cval=False) if q else base
        made.append(case(f"text turned {deg:+.2f}", turned, int(round(deg * 1000))))
    # An ordered-dither halftone of a smooth picture: no lines to follow.
    yy, xx = np.mgrid[0:1100, 0:1400]
    picture = 0.5 + 0.25 * np.sin(xx / 97.0) * np.cos(yy / 61.0) + 0.2 * np.sin((xx + yy) / 143.0)
    bayer = np.array([[0, 8, 2, 10], [12, 4, 14, 6], [3, 11, 1, 9], [15, 7, 13, 5]]) / 16.0
    made.append(case("halftone", picture > np.tile(bayer, (275, 350)), 0, halftone=1))
    corpus = sys.argv[2] if len(sys.argv) > 2 else ""
    for scan in ("feyn.tif", "pageseg1.tif", "scots-frag.tif"):
        path = os.path.join(corpus, scan)
        if not corpus or not os.path.exists(path):
            continue
        for deg in (1, 2):
            out = subprocess.run(["convert", path, "-background", "white", "-rotate", str(-deg), "-threshold", "50%",
                                  "pbm:-"], check=True, capture_output=True).stdout
            ink = np.asarray(Image.open(io.BytesIO(out)).convert("L")) < 128
            made.append(case(f"{scan} turned {deg}", ink, deg * 1000, corpus=scan))
    opcases.write(sys.argv[1], made)


if __name__ == "__main__":
    main()
