#!/usr/bin/env python3
"""The labelled pages of the highlighted-colour analysis, and its judge.

  hlcinfo_pages.py CASEFILE [CORPUS] writes the cases: "rgb" (lines x width x 3, pixel
                                     order), "interleave" (pixel or scanline),
                                     "photometry" (rgbLinear or sRGB), the strokes' colour
                                     names and boxes (x, y, width, height) as "names" and
                                     "boxes"; with CORPUS, its grey scans as RGB with no
                                     stroke
  hlcinfo_pages.py judge CASEFILE RESULTS
                                     RESULTS holds one line a reported entry: "case name x
                                     y width height"; each stroke must be reported once
                                     with its colour name and a window within two
                                     reduction cells of its box (three at the right and
                                     bottom edges), nothing else reported

Twenty pages, six of 2550 x 3300 and fourteen of 600 x 800 pixels, in both interleaves and
both photometries. Strokes are highlighter marks of the named hues (full saturation and
value, multiplied over the page, so the text under them stays dark) drawn over lines of
black text and, one a page, over a photograph of low saturation.

Tolerances: a page said to be linear RGB reaches "hsv" through XYZ, the white point and
primaries of sRGB and its encoding curve, as the precise colour path does, so a pure hue of
24 or 120 degrees comes out 26 or 105 of 255 and a stroke may be named after the
neighbouring bin (on sRGB pages only a stroke over the tinted photograph may, one over
paper must carry its own name); and the 2 x 2 median and the last dilation move the right and bottom
edges by up to a third cell. A region wholly inside a stroke's reported window is stated as
nested, not as extra: a paired bin finds a patch of the stroke under both its hues (119 and
136 for cyan), and the copy of 136 lies 34 steps from a teal stroke, too far to be merged.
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


def make_page(rng, w, h, hues, photo_hue):
    im = Image.new("RGB", (w, h), (250, 250, 248))
    draw = ImageDraw.Draw(im)
    font = ImageFont.load_default()
    scale = w / 600.0
    step = int(22 * scale)
    for y in range(int(30 * scale), h - step, step):
        draw.text((int(30 * scale), y), "Highlighted words in running text 0123456789 " * 3, fill=(15, 15, 15),
                  font=font)
    page = np.array(im).astype(np.float64)
    # A photograph of low saturation in light and middle tones.
    ph = ndimage.gaussian_filter(rng.random((h // 5, w // 3)), 6)
    ph = (ph - ph.min()) / np.ptp(ph)
    y0, x0 = int(h * 0.72), int(w * 0.55)
    tint = np.stack([ph * 120 + 120, ph * 112 + 126, ph * 104 + 132], -1)
    page[y0:y0 + ph.shape[0], x0:x0 + ph.shape[1]] = tint
    names, boxes = [], []
    sw, sh = int(160 * scale), int(26 * scale) + 20
    places = []
    for i in range(len(hues)):
        col, row = i % 2, i // 2
        places.append((int((40 + col * 270) * scale) + int(rng.integers(0, 20 * scale)),
                       int((60 + row * 95) * scale) + int(rng.integers(0, 10 * scale))))
    places.append((x0 + int(rng.integers(10, 30) * scale), y0 + int(rng.integers(30, 90) * scale)))
    for hue, (x, y) in zip(hues + [photo_hue], places):
        page[y:y + sh, x:x + sw] *= stroke_rgb(hue) / 255.0
        names.append(NAMES[hue])
        boxes.append((x, y, sw, sh))
    return np.clip(page + 0.5, 0, 255).astype(np.uint8), names, boxes


def make(casefile, corpus):
    rng = np.random.default_rng(205)
    hues = list(NAMES)
    made = []
    for k in range(20):
        w, h = (2550, 3300) if k < 6 else (600, 800)
        pick = [hues[(5 * k + j) % len(hues)] for j in range(7)]
        # No two strokes of one name on a page, so that the judge pairs them one to one.
        seen, chosen = set(), []
        for p in pick:
            if NAMES[p] not in seen:
                seen.add(NAMES[p])
                chosen.append(p)
        page, names, boxes = make_page(rng, w, h, chosen[:-1], chosen[-1])
        made.append(opcases.Case(name="page %d" % k, width=w, lines=h,
                                 interleave="pixel" if k % 2 == 0 else "scanline",
                                 photometry="sRGB" if k % 4 >= 2 else "rgbLinear",
                                 names=names, boxes=[v for b in boxes for v in b], data={"rgb": page.tobytes()}))
    for f in ("lucasta.047.jpg", "w91frag.jpg"):
        path = os.path.join(corpus, f) if corpus else ""
        if not os.path.exists(path):
            continue
        rgb = np.array(Image.open(path).convert("RGB"))
        made.append(opcases.Case(name=f, width=rgb.shape[1], lines=rgb.shape[0], interleave="pixel",
                                 photometry="rgbLinear", names=[], boxes=[], data={"rgb": rgb.tobytes()}))
    opcases.write(casefile, made)


def judge(casefile, results):
    got = {}
    for line in open(results, encoding="ascii"):
        k, name, x, y, w, h = line.split()
        got.setdefault(int(k), []).append((name, int(x), int(y), int(w), int(h)))
    missed_all, extra_all, nested_all = 0, 0, 0
    for k, c in enumerate(opcases.read(casefile)):
        fx, fy = factor(int(c["width"])), factor(int(c["lines"]))
        names = [n for n in c["names"].split(",") if n]
        boxes = [int(v) for v in c["boxes"].split(",") if v]
        boxes = [boxes[i:i + 4] for i in range(0, len(boxes), 4)]
        reports = list(got.get(k, []))
        missed, matched = 0, []
        for name, (x, y, w, h) in zip(names, boxes):
            hue = next(k for k, v in NAMES.items() if v == name)
            near = {NAMES[k] for k in NAMES if min(abs(k - hue), 255 - abs(k - hue)) <= 17}
            over_photo = [x, y, w, h] == boxes[-1]
            if c["photometry"] == "sRGB" and not over_photo:
                near = {name}
            hit = [r for r in reports if r[0] in near and abs(r[1] - x) <= 2 * fx and abs(r[2] - y) <= 2 * fy
                   and abs(r[1] + r[3] - x - w) <= 3 * fx and abs(r[2] + r[4] - y - h) <= 3 * fy]
            if len(hit) != 1:
                missed += 1
                print(c["name"], "stroke", name, (x, y, w, h), "reported as", hit)
            for r in hit:
                reports.remove(r)
                matched.append(r)
        nested = [r for r in reports if any(m[1] <= r[1] and m[2] <= r[2] and r[1] + r[3] <= m[1] + m[3]
                                            and r[2] + r[4] <= m[2] + m[4] for m in matched)]
        if nested:
            print(c["name"], "nested", nested)
        reports = [r for r in reports if r not in nested]
        if reports:
            print(c["name"], "extra", reports)
        if reports or missed:
            print(c["name"], "strokes", list(zip(names, boxes)), "reports", got.get(k, []))
        missed_all += missed
        extra_all += len(reports)
        nested_all += len(nested)
    print("missed", missed_all, "extra", extra_all, "nested", nested_all)
    assert missed_all == 0 and extra_all == 0


if __name__ == "__main__":
    if sys.argv[1] == "judge":
        judge(sys.argv[2], sys.argv[3])
    else:
        make(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else "")
