#!/usr/bin/env python3
"""The labelled set of platen scans: 30 pages from 600 x 400 to 2550 x 3500, grey and RGB,
pixel- and scanline-interleaved, each with 0 to 4 items (crops of the corpus JPEGs and plain
cards) turned by -15 to 15 degrees on a platen of one colour with noise.

For each page, OUTDIR/pageNN.raw holds its rows as the engine lays them out (RGB pixel
interleave R G B triples; scanline interleave the R, G and B lines of each row one after the
other), and the case file OUTDIR/pages.cases one case per page: name, width, height, parts,
interleave ("pixel" or "scanline"), items, and per item its truth: the axis-aligned box of
the turned rectangle as fractions (x, y, w, h) and its angle (a top edge falling to the
right by 10 degrees is 10), as "truth" (5 reals an item, float64). Beside it OpenCV's
estimate: findContours of the thresholded page and minAreaRect of each outer contour above
0.5 % of the page, as "cv" (5 reals a box) and cv_items.

Usage: platen_scans.py CORPUS_DIR OUTDIR
"""
import math
import os
import sys

import cv2
import numpy as np
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402

SIZES = [(600, 400), (640, 480), (800, 600), (850, 1100), (1000, 700), (1100, 850), (1200, 900), (1275, 1650),
         (1275, 1750), (1400, 1000), (1500, 2100), (1654, 2339), (1700, 2200), (1700, 2338), (1800, 1200),
         (2000, 1500), (2100, 2970), (2480, 3508), (2550, 3300), (2550, 3500)]
CARD_COLOURS = [(220, 40, 40), (40, 180, 60), (240, 220, 60), (250, 250, 250), (30, 90, 220), (200, 120, 220)]
PLATENS = [(35, 35, 40), (60, 70, 95), (25, 30, 30), (80, 60, 50)]


def crop_sources(corpus):
    out = []
    for name in ("1555.007.jpg", "lucasta.047.jpg", "w91frag.jpg"):
        path = os.path.join(corpus, name)
        if os.path.exists(path):
            out.append(Image.open(path).convert("RGB"))
    return out


def item_image(rng, sources, w, h):
    if sources and rng.random() < 0.6:
        src = sources[int(rng.integers(len(sources)))]
        sw, sh = src.size
        cw, ch = min(sw, max(40, int(w * rng.uniform(0.4, 1.0)))), min(sh, max(40, int(h * rng.uniform(0.4, 1.0))))
        x0, y0 = int(rng.integers(0, sw - cw + 1)), int(rng.integers(0, sh - ch + 1))
        return src.crop((x0, y0, x0 + cw, y0 + ch)).resize((w, h), Image.BILINEAR), "crop"
    colour = CARD_COLOURS[int(rng.integers(len(CARD_COLOURS)))]
    return Image.new("RGB", (w, h), colour), "card"


def corners(cx, cy, w, h, deg):
    t = math.radians(deg)
    c, s = math.cos(t), math.sin(t)
    return [(cx + c * u - s * v, cy + s * u + c * v) for u, v in ((-w / 2, -h / 2), (w / 2, -h / 2),
                                                                   (w / 2, h / 2), (-w / 2, h / 2))]


def opencv_estimate(page, platen, W, H):
    diff = np.abs(page.astype(np.int16) - np.asarray(platen, np.int16)).max(axis=2).astype(np.uint8)
    _, bw = cv2.threshold(diff, 25, 255, cv2.THRESH_BINARY)
    contours, _ = cv2.findContours(bw, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)
    boxes = []
    for c in contours:
        if cv2.contourArea(c) < 0.005 * W * H:
            continue
        (cx, cy), (w, h), a = cv2.minAreaRect(c)
        pts = cv2.boxPoints(((cx, cy), (w, h), a))
        x0, y0 = pts.min(axis=0)
        x1, y1 = pts.max(axis=0)
        # minAreaRect's angle is of its first side in (0, 90]: fold it onto [-45, 45].
        while a > 45:
            a -= 90
        boxes += [max(0.0, x0 / W), max(0.0, y0 / H), (min(W, x1) - max(0, x0)) / W, (min(H, y1) - max(0, y0)) / H, a]
    return boxes


def main():
    corpus, outdir = sys.argv[1], sys.argv[2]
    rng = np.random.default_rng(20213)
    sources = crop_sources(corpus)
    cases = []
    for k in range(30):
        W, H = SIZES[k % len(SIZES)] if k < 20 else SIZES[int(rng.integers(len(SIZES) - 3))]
        parts = 3 if k % 3 != 2 else 1
        interleave = "pixel" if parts == 3 and k % 2 == 1 else "scanline"
        n = k % 5
        platen = PLATENS[k % len(PLATENS)]
        page = np.clip(np.asarray(platen, np.float64) + rng.normal(0, 2.0, size=(H, W, 3)), 0, 255).astype(np.uint8)
        # Items in the cells of a 2 x 2 grid, each inside its cell whatever its turn, so that
        # none touches another, the edge or the seed near the bottom-right corner.
        cells = [(0, 0), (1, 0), (0, 1), (1, 1)]
        order = rng.permutation(4)
        truth = []
        for i in range(n):
            col, row = cells[order[i]]
            cw, ch = W / 2, H / 2
            deg = float(rng.uniform(-15, 15))
            t = math.radians(abs(deg))
            # The turned box fits in 80 % of the cell.
            scale = rng.uniform(0.5, 0.8)
            w = cw * scale * rng.uniform(0.7, 1.0)
            h = ch * scale * rng.uniform(0.7, 1.0)
            while (math.cos(t) * w + math.sin(t) * h) > 0.8 * cw or (math.sin(t) * w + math.cos(t) * h) > 0.8 * ch:
                w *= 0.95
                h *= 0.95
            w, h = int(w), int(h)
            cx, cy = col * cw + cw / 2, row * ch + ch / 2
            img, _kind = item_image(rng, sources, w, h)
            # PIL turns counter-clockwise on screen: -deg makes the top edge fall to the right.
            turned = img.rotate(-deg, resample=Image.BILINEAR, expand=True)
            mask = Image.new("L", (w, h), 255).rotate(-deg, resample=Image.BILINEAR, expand=True)
            tw, th = turned.size
            ox, oy = int(round(cx - tw / 2)), int(round(cy - th / 2))
            a = np.asarray(turned)
            m = np.asarray(mask) > 127
            region = page[oy:oy + th, ox:ox + tw]
            region[m] = a[m]
            ccx, ccy = ox + tw / 2, oy + th / 2
            pts = corners(ccx, ccy, w, h, deg)
            xs, ys = [p[0] for p in pts], [p[1] for p in pts]
            truth += [min(xs) / W, min(ys) / H, (max(xs) - min(xs)) / W, (max(ys) - min(ys)) / H, deg]
        cv = opencv_estimate(page, platen, W, H)
        name = "page%02d" % k
        if parts == 1:
            rows = np.asarray(Image.fromarray(page).convert("L"))
        elif interleave == "pixel":
            rows = page
        else:
            rows = np.ascontiguousarray(page.transpose(0, 2, 1))
        rows.tofile(os.path.join(outdir, name + ".raw"))
        cases.append(opcases.Case(name=name, width=W, height=H, parts=parts, interleave=interleave, items=n,
                                  cv_items=len(cv) // 5,
                                  data={"truth": np.asarray(truth, "<f8").tobytes(),
                                        "cv": np.asarray(cv, "<f8").tobytes()}))
    opcases.write(os.path.join(outdir, "pages.cases"), cases)


if __name__ == "__main__":
    main()
