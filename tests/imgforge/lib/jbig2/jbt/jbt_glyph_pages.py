#!/usr/bin/env python3
"""Renders pages of glyphs as a 300 dpi scanner would see them, and writes the glyphs.

Each glyph is drawn with Pillow in DejaVu Sans, Serif or Sans Mono at 6 to 14 pt, four
times oversized at a random sub-pixel phase, reduced to grey, blurred, thresholded at a
random level and given edge noise (edge pixels flipped at random), then placed on the page
with room around it. Its connected components (8-connected) become tokens: the largest is
the glyph, labelled with its character; the dots of i and j are labelled "."; any other
piece is labelled with the character and ":part" and left out of identity checks.

  jbt_glyph_pages.py OUTDIR SEED [clean|noisy] [COPIES] [SIZES]

writes OUTDIR/page.pbm (P4) and OUTDIR/glyphs.txt, one token a line:
  x y w h label font size bits chars
(label as a Python string literal, chars the characters the component's shape may stand
for in that font (see SAME_SHAPE; the label alone elsewhere), x and y the token's top left on the page, bits the
token's own pixels in hexadecimal, rows packed 8 pixels a byte, first pixel in the top
bit). With
"clean" there is no blur, threshold jitter or noise and phases are whole pixels. Every
character is drawn COPIES times (default 4) in each font and size; SIZES (as "6,7")
limits the point sizes.
"""
import os
import random
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFilter, ImageFont
from scipy import ndimage

FONT_DIR = "/usr/share/fonts/truetype/dejavu"
FONTS = {"sans": "DejaVuSans.ttf", "serif": "DejaVuSerif.ttf", "mono": "DejaVuSansMono.ttf"}
CHARS = "ecl10Oij,.aoIrnmsu8B3"
# Components that are one shape in a font, whatever character they came from: the plain
# bars of I, l and the stem of i in Sans, the serifed stems of i and l in Serif, the ring
# of the dotted zero and the O in Sans Mono (the zero's dot is a token of its own).
SAME_SHAPE = {("sans", "I"): "Ili", ("sans", "l"): "Ili", ("sans", "i"): "Ili",
              ("serif", "i"): "il", ("serif", "l"): "il",
              ("mono", "0"): "0O", ("mono", "O"): "0O"}
SIZES = range(6, 15)
PAGE_W, PAGE_H = 2480, 3508
EIGHT = np.ones((3, 3), dtype=bool)


def render_glyph(rng, font_path, size_pt, ch, clean):
    px = size_pt * 300.0 / 72.0
    big = ImageFont.truetype(font_path, int(round(px * 4)))
    pad = int(px * 4)
    canvas = Image.new("L", (pad * 3, pad * 3), 255)
    phase = (0, 0) if clean else (rng.randrange(4), rng.randrange(4))
    ImageDraw.Draw(canvas).text((pad + phase[0], pad + phase[1]), ch, font=big, fill=0)
    grey = canvas.reduce(4)
    if not clean:
        grey = grey.filter(ImageFilter.GaussianBlur(rng.uniform(0.4, 0.6)))
    # One page is one scan: its threshold wanders a little from glyph to glyph.
    level = 128 if clean else rng.randint(125, 131)
    ink = np.asarray(grey) < level
    if not clean:
        # Flip a few pixels on the outline, as a scanner's edge noise does.
        grown = ndimage.binary_dilation(ink, EIGHT)
        shrunk = ndimage.binary_erosion(ink, EIGHT)
        edge = grown & ~shrunk
        flip = edge & (np.random.default_rng(rng.randrange(1 << 30)).random(ink.shape) < 0.006)
        ink = ink ^ flip
    return ink


def tokens_of(ink, ch):
    lab, n = ndimage.label(ink, EIGHT)
    if n == 0:
        return []
    sizes = ndimage.sum(ink, lab, range(1, n + 1))
    main = int(np.argmax(sizes)) + 1
    out = []
    for i, sl in enumerate(ndimage.find_objects(lab), start=1):
        mask = lab[sl] == i
        if i == main:
            label = ch
        elif ch in "ij" and sl[0].stop <= ndimage.find_objects(lab)[main - 1][0].start:
            label = "."
        else:
            label = ch + ":part"
        out.append((sl[1].start, sl[0].start, mask, label))
    return out


def make_page(seed, clean, copies=4, sizes=SIZES):
    rng = random.Random(seed)
    page = np.zeros((PAGE_H, PAGE_W), dtype=bool)
    glyphs = []
    x, y, row_h = 60, 60, 0
    order = [(f, s, c) for f in FONTS for s in sizes for c in CHARS for _ in range(copies)]
    rng.shuffle(order)
    for font, size, ch in order:
        ink = render_glyph(rng, os.path.join(FONT_DIR, FONTS[font]), size, ch, clean)
        cols = np.flatnonzero(ink.any(axis=0))
        if cols.size == 0:
            continue
        # A band from above the ascenders to below the descenders keeps the baseline, so
        # that commas and periods sit where a reader expects them.
        px = size * 300.0 / 72.0
        top = int(px) - 2
        ink = ink[top:top + int(px * 1.35) + 4, cols[0]:cols[-1] + 1]
        h, w = ink.shape
        if x + w + 60 > PAGE_W:
            x, y, row_h = 60, y + row_h + 12, 0
        if y + h + 60 > PAGE_H:
            break
        page[y:y + h, x:x + w] |= ink
        for tx, ty, mask, label in tokens_of(ink, ch):
            glyphs.append((x + tx, y + ty, mask.shape[1], mask.shape[0], label, font, size,
                           np.packbits(mask, axis=1).tobytes().hex(),
                           SAME_SHAPE.get((font, label), label)))
        x += w + 9
        row_h = max(row_h, h)
    return page, glyphs


def write_pbm(path, bits):
    h, w = bits.shape
    with open(path, "wb") as f:
        f.write(b"P4\n%d %d\n" % (w, h))
        f.write(np.packbits(bits, axis=1).tobytes())


def main():
    out, seed = sys.argv[1], int(sys.argv[2])
    clean = len(sys.argv) > 3 and sys.argv[3] == "clean"
    copies = int(sys.argv[4]) if len(sys.argv) > 4 else 4
    sizes = [int(v) for v in sys.argv[5].split(",")] if len(sys.argv) > 5 else SIZES
    page, glyphs = make_page(seed, clean, copies, sizes)
    write_pbm(os.path.join(out, "page.pbm"), page)
    with open(os.path.join(out, "glyphs.txt"), "w") as f:
        for g in glyphs:
            f.write("%d %d %d %d %r %s %d %s %s\n" % g)
    return 0


if __name__ == "__main__":
    sys.exit(main())
