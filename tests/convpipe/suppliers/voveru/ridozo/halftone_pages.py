#!/usr/bin/python3
"""Bilevel test pages for halftone segmentation and cleaning, made with Pillow.

  halftone_pages.py page OUT W H PX PY PW PH SEED [RULE]
      a 300 dpi page, W x H: columns of DejaVu Sans text (10 pt) left and right of a
      photograph at (PX, PY, PW, PH), a smooth synthetic scene (gradients, discs, noise)
      dithered to 1 bit by Image.convert('1') (Floyd-Steinberg); PW 0 makes a text-only
      page. RULE "rule" adds a horizontal rule 8 pixels thick at the photograph's middle
      height from its right edge 300 pixels into the text column at its right, with 44
      clear rows above and below it across the 60-pixel gap between the two.
      Writes OUT: W x H bytes, 1 for black.
  halftone_pages.py decode IMAGE OUT
      a 1-bit scan (PNG, TIFF G4) as width and height (two little-endian int32), then one
      byte per pixel, 1 for black.
"""
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFont

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
WORDS = ("the quick brown fox jumps over a lazy dog while seven wizards quietly hex "
         "bold zebras and jolly pigs fix a crazy map of old town squares").split()


def text_block(draw, font, x0, y0, x1, y1, rng):
    y = y0
    while y + 50 <= y1:
        x = x0
        while True:
            word = WORDS[rng.integers(len(WORDS))]
            w = draw.textlength(word + " ", font=font)
            if x + w > x1:
                break
            draw.text((x, y), word, font=font, fill=0)
            x += w
        y += 58


def scene(w, h, rng):
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float64)
    g = 60 + 130 * (xx / max(w - 1, 1)) * 0.6 + 60 * np.sin(yy / 37.0) ** 2
    for _ in range(6):
        cx, cy, r = rng.integers(w), rng.integers(h), rng.integers(20, max(21, min(w, h) // 3))
        g[(xx - cx) ** 2 + (yy - cy) ** 2 < r * r] -= 45
    g += rng.normal(0, 10, g.shape)
    return Image.fromarray(np.clip(g, 40, 215).astype(np.uint8), "L")


def page(out, w, h, px, py, pw, ph, seed, rule):
    rng = np.random.default_rng(seed)
    img = Image.new("L", (w, h), 255)
    draw = ImageDraw.Draw(img)
    font = ImageFont.truetype(FONT, 42)
    margin = 100
    if pw > 0:
        text_block(draw, font, margin, margin, px - 60, h - margin, rng)
        text_block(draw, font, px + pw + 60, margin, w - margin, h - margin, rng)
    else:
        text_block(draw, font, margin, margin, w // 2 - 40, h - margin, rng)
        text_block(draw, font, w // 2 + 40, margin, w - margin, h - margin, rng)
    bits = np.array(img.convert("1"), dtype=bool)
    if pw > 0:
        bits[py:py + ph, px:px + pw] = np.array(scene(pw, ph, rng).convert("1"), dtype=bool)
        if rule:
            mid = py + ph // 2
            bits[mid - 48:mid + 48, px + pw:px + pw + 60] = True
            bits[mid - 4:mid + 4, px + pw:px + pw + 300] = False
    (~bits).astype(np.uint8).tofile(out)


def decode(path, out):
    im = Image.open(path).convert("1")
    a = ~np.array(im, dtype=bool)
    with open(out, "wb") as f:
        f.write(np.array([a.shape[1], a.shape[0]], "<i4").tobytes())
        f.write(a.astype(np.uint8).tobytes())


def main(a):
    if a[1] == "page":
        page(a[2], *(int(v) for v in a[3:10]), len(a) > 10 and a[10] == "rule")
    else:
        decode(a[2], a[3])


if __name__ == "__main__":
    main(sys.argv)
