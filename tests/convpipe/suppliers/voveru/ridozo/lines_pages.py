#!/usr/bin/python3
"""Text pages crossed by rules, made with Pillow, for the line-removal tests.

  lines_pages.py ruled OUT W H SEED
      a 300 dpi page, W x H, of DejaVu Sans lines (12 pt, black) from x = 200 to W - 200,
      each crossed through its middle by a horizontal rule 2 pixels thick from x = 40 to
      W - 40, and a vertical rule 2 pixels wide down the page at x = W / 2. Writes OUT (W x H bytes, 1 for black), then
      OUT.text (the text alone) and OUT.rules (the rules alone).
  lines_pages.py judge OUT RESULT W H
      prints four numbers: the 8-connected components of the text (scipy.ndimage.label),
      those the result cuts (its pixels inside one text component fall apart or are all
      gone), the text pixels the result lost, and the rule pixels left in the margins
      beside the text (x below 190 or from W - 190).
"""
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFont
from scipy import ndimage

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
WORDS = ("kind hills judge every quiet flock of brown owls by moving twelve pale jugs "
         "under the fox of lazy zebras").split()


def ruled(out, w, h, seed):
    rng = np.random.default_rng(seed)
    img = Image.new("L", (w, h), 255)
    draw = ImageDraw.Draw(img)
    font = ImageFont.truetype(FONT, 50)
    rules = np.zeros((h, w), bool)
    y = 60
    while y + 80 <= h:
        x = 200
        while True:
            word = WORDS[rng.integers(len(WORDS))]
            adv = draw.textlength(word + " ", font=font)
            if x + adv > w - 200:
                break
            draw.text((x, y), word, font=font, fill=0)
            x += adv
        rules[y + 30:y + 32, 40:w - 40] = True
        y += 110
    rules[40:h - 40, w // 2:w // 2 + 2] = True
    text = np.array(img, dtype=np.uint8) < 128
    (text | rules).astype(np.uint8).tofile(out)
    text.astype(np.uint8).tofile(out + ".text")
    rules.astype(np.uint8).tofile(out + ".rules")


def judge(out, result, w, h):
    text = np.fromfile(out + ".text", np.uint8).reshape(h, w) != 0
    rules = np.fromfile(out + ".rules", np.uint8).reshape(h, w) != 0
    got = np.fromfile(result, np.uint8).reshape(h, w) != 0
    eight = np.ones((3, 3), int)
    labels, n = ndimage.label(text, structure=eight)
    kept, _ = ndimage.label(got & text, structure=eight)
    cut = 0
    for i, sl in enumerate(ndimage.find_objects(labels), start=1):
        own = labels[sl] == i
        parts = np.unique(kept[sl][own & (kept[sl] > 0)])
        if len(parts) != 1:
            cut += 1
    margins = np.zeros_like(rules)
    margins[:, :190] = margins[:, w - 190:] = True
    print(n, cut, int((text & ~got).sum()), int((got & rules & margins).sum()))


if __name__ == "__main__":
    if sys.argv[1] == "judge":
        judge(sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]))
    else:
        ruled(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]))
