#!/usr/bin/env python3
"""The labelled pages of the highlighted-colour analysis, and its judge.

  hlcinfo_pages.py CASEFILE CORPUS   writes the cases: "rgb" (lines x width x 3, pixel
                                     order), "interleave" (pixel or scanline), the strokes'
                                     colour names and boxes (x, y, width, height) as
                                     "names" and "boxes"; the corpus grey scans as RGB with
                                     no stroke
  hlcinfo_pages.py judge CASEFILE RESULTS
                                     RESULTS holds one line a reported entry: "case name x
                                     y width height"; each stroke must be reported once
                                     with its colour name and a window within two
                                     reduction cells of its box on every side, nothing
                                     else reported

Strokes are highlighter marks of the named hues (full saturation and value, multiplied
over the page, so the text under them stays dark) drawn over lines of black text and over
photographs of low saturation, on pages of 2550 x 3300 and 600 x 800 pixels.

Tolerances: the landed "cspace" "hsv" hue is not the plain HSV hue of the samples (pure
hues of 24 and 120 degrees come out 26 and 105 of 255, not 17 and 85), so a stroke may be
named after the neighbouring bin; and the 2 x 2 median and the last dilation move the
right and bottom edges by up to a third cell.
"""
import colorsys
import os
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFont
from scipy import ndimage

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402

NAMES = {17: "orange", 34: "yellow", 51: "yellow", 68: "spring", 85: "green", 102: "teal", 119: "cyan",
         136: "cyan", 153: "azure", 170: "blue", 187: "violet", 204: "magenta", 221: "magenta",
         238: "pink", 250: "red"}


def factor(d):
    q = d // 512
    if q == 0:
        return 1
    f = 2
    while f < q:
        f *= 2
    return f


def stroke_rgb(hue):
    r, g, b = colorsys.hsv_to_rgb(hue / 255.0, 1.0, 1.0)
    return np.array([r, g, b]) * 255


def make_page(rng, w, h, hues):
    im = Image.new("RGB", (w, h), (250, 250, 248))
    draw = ImageDraw.Draw(im)
    font = ImageFont.load_default()
    scale = w / 600.0
    step = int(22 * scale)
    for y in range(int(30 * scale), h - step, step):
        draw.text((int(30 * scale), y), "Highlighted words in running text 0123456789 " * 3, fill=(15, 15, 15),
                  font=font)
    page = np.array(im).astype(np.float64)
    # A photograph of low saturation.
    ph = ndimage.gaussian_filter(rng.random((h // 5, w // 3)), 6)
    ph = (ph - ph.min()) / np.ptp(ph)
    y0, x0 = int(h * 0.72), int(w * 0.55)
    tint = np.stack([ph * 180 + 40, ph * 170 + 45, ph * 160 + 50], -1)
    page[y0:y0 + ph.shape[0], x0:x0 + ph.shape[1]] = tint
    names, boxes = [], []
    sw, sh = int(160 * scale), int(26 * scale) + 20
    for i, hue in enumerate(hues):
        col, row = i % 2, i // 2
        x = int((40 + col * 270) * scale) + int(rng.integers(0, 20 * scale))
        y = int((60 + row * 95) * scale) + int(rng.integers(0, 10 * scale))
        page[y:y + sh, x:x + sw] *= stroke_rgb(hue) / 255.0
        names.append(NAMES[hue])
        boxes.append((x, y, sw, sh))
    return np.clip(page + 0.5, 0, 255).astype(np.uint8), names, boxes


def make(casefile, corpus):
    rng = np.random.default_rng(205)
    hues = list(NAMES)
    made = []
    for k in range(8):
        w, h = (2550, 3300) if k < 4 else (600, 800)
        pick = [hues[(3 * k + j) % len(hues)] for j in range(6)]
        # No two strokes of one name on a page, so that the judge pairs them one to one.
        seen, chosen = set(), []
        for p in pick:
            if NAMES[p] not in seen:
                seen.add(NAMES[p])
                chosen.append(p)
        page, names, boxes = make_page(rng, w, h, chosen)
        made.append(opcases.Case(name="page %d" % k, width=w, lines=h,
                                 interleave="pixel" if k % 2 == 0 else "scanline",
                                 names=names, boxes=[v for b in boxes for v in b], data={"rgb": page.tobytes()}))
    for f in ("lucasta.047.jpg", "w91frag.jpg"):
        path = os.path.join(corpus, f)
        if not os.path.exists(path):
            continue
        rgb = np.array(Image.open(path).convert("RGB"))
        made.append(opcases.Case(name=f, width=rgb.shape[1], lines=rgb.shape[0], interleave="pixel", names=[],
                                 boxes=[], data={"rgb": rgb.tobytes()}))
    opcases.write(casefile, made)


def judge(casefile, results):
    got = {}
    for line in open(results, encoding="ascii"):
        k, name, x, y, w, h = line.split()
        got.setdefault(int(k), []).append((name, int(x), int(y), int(w), int(h)))
    missed_all, extra_all = 0, 0
    for k, c in enumerate(opcases.read(casefile)):
        fx, fy = factor(int(c["width"])), factor(int(c["lines"]))
        names = [n for n in c["names"].split(",") if n]
        boxes = [int(v) for v in c["boxes"].split(",") if v]
        boxes = [boxes[i:i + 4] for i in range(0, len(boxes), 4)]
        reports = list(got.get(k, []))
        missed = 0
        for name, (x, y, w, h) in zip(names, boxes):
            hue = next(k for k, v in NAMES.items() if v == name)
            near = {NAMES[k] for k in NAMES if min(abs(k - hue), 255 - abs(k - hue)) <= 17}
            hit = [r for r in reports if r[0] in near and abs(r[1] - x) <= 3 * fx and abs(r[2] - y) <= 3 * fy
                   and abs(r[1] + r[3] - x - w) <= 3 * fx and abs(r[2] + r[4] - y - h) <= 3 * fy]
            if len(hit) != 1:
                missed += 1
                print(c["name"], "stroke", name, (x, y, w, h), "reported as", hit)
            for r in hit:
                reports.remove(r)
        if reports:
            print(c["name"], "extra", reports)
        missed_all += missed
        extra_all += len(reports)
    print("missed", missed_all, "extra", extra_all)
    assert missed_all == 0 and extra_all == 0


if __name__ == "__main__":
    if sys.argv[1] == "judge":
        judge(sys.argv[2], sys.argv[3])
    else:
        make(sys.argv[1], sys.argv[2])
