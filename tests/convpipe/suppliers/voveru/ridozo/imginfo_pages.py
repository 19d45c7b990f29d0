#!/usr/bin/python3
"""Pages for the orientation and text-line tests, made with NumPy and Pillow.

  imginfo_pages.py rotate IN OUT W H K
      IN holds W x H bytes; writes OUT: numpy.rot90(page, K) (K quarter turns
      counterclockwise), row by row.
  imginfo_pages.py column OUT W H SEED [TABLE] [SOLID]
      a 300 dpi page, W x H, of one column of DejaVu Sans lines (10 pt); TABLE "table"
      draws a ruled table (2-pixel rules) around the lines, a cell per line, and SOLID
      "solid" adds a solid 300 x 200 rectangle below them. Writes OUT (W x H bytes, 1 for
      black) and OUT.lines: the ink box (x, y, w, h, int32) of every line.
  imginfo_pages.py judge OUT MASK W H
      prints the lines, those whose ink box has a 4-connected component of the mask
      (scipy.ndimage.label, find_objects) with intersection over union of at least 0.8,
      the mask's components, and the set mask pixels inside the solid rectangle.
"""
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFont
from scipy import ndimage

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
WORDS = ("pack my box with five dozen liquor jugs while the quick onyx goblin jumps over "
         "a lazy dwarf near seven old mills").split()
SOLID = (200, None, 300, 200)


def column(out, w, h, seed, table, solid):
    rng = np.random.default_rng(seed)
    img = Image.new("L", (w, h), 255)
    draw = ImageDraw.Draw(img)
    font = ImageFont.truetype(FONT, 42)
    lines = []
    y = 150
    limit = h - 450 if solid else h - 150
    while y + 60 <= limit:
        x = 200
        while True:
            word = WORDS[rng.integers(len(WORDS))]
            adv = draw.textlength(word + " ", font=font)
            if x + adv > w - 200:
                break
            draw.text((x, y), word, font=font, fill=0)
            x += adv
        y += 70
    bits = np.array(img, dtype=np.uint8) < 128
    y = 150
    while y + 60 <= limit:
        band = bits[y - 5:y + 65]
        rows, cols = np.nonzero(band)
        if len(rows):
            lines.append((cols.min(), y - 5 + rows.min(), cols.max() - cols.min() + 1, rows.max() - rows.min() + 1))
        y += 70
    if table:
        top, bottom = 150 - 10, y - 5
        bits[top:top + 2, 150:w - 150] = True
        for yy in range(150 + 63, bottom, 70):
            bits[yy:yy + 2, 150:w - 150] = True
        bits[bottom:bottom + 2, 150:w - 150] = True
        bits[top:bottom + 2, 150:152] = True
        bits[top:bottom + 2, w - 152:w - 150] = True
    if solid:
        bits[h - 350:h - 150, 200:500] = True
    bits.astype(np.uint8).tofile(out)
    np.array(lines, "<i4").tofile(out + ".lines")


def iou(a, b):
    ix = max(0, min(a[0] + a[2], b[0] + b[2]) - max(a[0], b[0]))
    iy = max(0, min(a[1] + a[3], b[1] + b[3]) - max(a[1], b[1]))
    inter = ix * iy
    return inter / (a[2] * a[3] + b[2] * b[3] - inter)


def judge(out, mask, w, h):
    lines = np.fromfile(out + ".lines", "<i4").reshape(-1, 4).tolist()
    m = np.fromfile(mask, np.uint8).reshape(h, w) != 0
    labels, n = ndimage.label(m, structure=ndimage.generate_binary_structure(2, 1))
    boxes = [(s[1].start, s[0].start, s[1].stop - s[1].start, s[0].stop - s[0].start)
             for s in ndimage.find_objects(labels)]
    matched = sum(1 for line in lines if any(iou(line, b) >= 0.8 for b in boxes))
    print(len(lines), matched, n, int(m[h - 350:h - 150, 200:500].sum()))


if __name__ == "__main__":
    a = sys.argv
    if a[1] == "rotate":
        w, h, k = int(a[4]), int(a[5]), int(a[6])
        page = np.fromfile(a[2], np.uint8).reshape(h, w)
        np.ascontiguousarray(np.rot90(page, k)).tofile(a[3])
    elif a[1] == "column":
        column(a[2], int(a[3]), int(a[4]), int(a[5]), "table" in a[6:], "solid" in a[6:])
    else:
        judge(a[2], a[3], int(a[4]), int(a[5]))
