#!/usr/bin/python3
"""Pages for the enclosed text-region mask tests, made with NumPy and Pillow (300 dpi).

  regionmask_pages.py band OUT W H X Y BW BH TEXT
      a W x H page holding a black band at (X, Y), BW x BH; TEXT "text" sets lines of
      white DejaVu Sans (10 pt) inside it, "none" leaves it solid, "ink" sets black lines
      of text on the white page below the band instead. Writes OUT (W x H bytes, 1 for
      black). TEXT "bar" is "text" with a bar 30 wide, 240 right of the band, rising
      100 rows above it and joined to it there by a rule and a post at its left; "slits" is the band holding lines of white slits
      4 rows high and 2 to 15 wide (rows of slits under half ink), "nicks" the same with
      slits 2 to 7 wide set 6 to 12 apart: both too low for content boxes. "words" sets
      lines of one to three words, "leftbar" is "bar" mirrored (the bar left of the band),
      "boxed" is "text" with a white box in the band's middle holding a black block.
"""
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFont

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
WORDS = ("pack my box with five dozen liquor jugs while the quick onyx goblin jumps over "
         "a lazy dwarf near seven old mills").split()


def lines(draw, font, x0, y0, x1, y1, fill, most=0):
    rng = np.random.default_rng(7)
    y = y0
    while y + 60 <= y1:
        x = x0
        for _ in range(int(rng.integers(1, most + 1)) if most else 1 << 30):
            word = WORDS[rng.integers(len(WORDS))]
            adv = draw.textlength(word + " ", font=font)
            if x + adv > x1:
                break
            draw.text((x, y), word, font=font, fill=fill)
            x += adv
        y += 70


def band(out, w, h, x, y, bw, bh, text):
    img = Image.new("L", (w, h), 255)
    draw = ImageDraw.Draw(img)
    font = ImageFont.truetype(FONT, 42)
    draw.rectangle((x, y, x + bw - 1, y + bh - 1), fill=0)
    if text in ("text", "bar", "leftbar", "boxed", "words"):
        lines(draw, font, x + 40, y + 30, x + bw - 40, y + bh - 30, 255, 3 if text == "words" else 0)
    if text == "boxed":
        cx, cy = x + bw // 2, y + bh // 2
        draw.rectangle((cx - 160, cy - 80, cx + 159, cy + 79), fill=255)
        draw.rectangle((cx - 100, cy - 40, cx + 99, cy + 39), fill=0)
    if text == "leftbar":
        draw.rectangle((x - 270, y - 100, x + bw - 1, y - 98), fill=0)
        draw.rectangle((x + bw - 30, y - 100, x + bw - 1, y), fill=0)
        draw.rectangle((x - 270, y - 100, x - 241, y + bh - 1), fill=0)
    if text == "bar":
        draw.rectangle((x, y - 100, x + bw + 270 - 1, y - 98), fill=0)
        draw.rectangle((x, y - 100, x + 29, y), fill=0)
        draw.rectangle((x + bw + 240, y - 100, x + bw + 270 - 1, y + bh - 1), fill=0)
    elif text in ("slits", "nicks"):
        rng = np.random.default_rng(3)
        widths, gaps = ((2, 16), (3, 9)) if text == "slits" else ((2, 8), (6, 13))
        for yy in range(y + 30, y + bh - 30, 20):
            xx = x + 40
            while xx < x + bw - 60:
                sw = int(rng.integers(*widths))
                draw.rectangle((xx, yy, xx + sw - 1, yy + 3), fill=255)
                xx += sw + int(rng.integers(*gaps))
    elif text == "ink":
        lines(draw, font, x, y + bh + 40, x + bw, h - 40, 0)
    (np.array(img, dtype=np.uint8) < 128).astype(np.uint8).tofile(out)


if __name__ == "__main__":
    a = sys.argv
    band(a[2], *(int(v) for v in a[3:9]), a[9])
