#!/usr/bin/env python3
"""Generated pages for the auto-window chain, and its judge.

  awbldwin_pages.py CASEFILE DIR   writes the cases (grey page "grey", lines x width, and
                                   "ht", 1 where the halftone stand-in reports halftone),
                                   DIR/page<k>.png (RGB) and DIR/hist.bin (the lead-edge
                                   histogram of 1024 bytes)
  awbldwin_pages.py judge CASEFILE DIR
                                   reads DIR/win<k>.raw (1 where awBldWin.yes, lines x
                                   width) or, where absent, DIR/out<k>.int (writeint's file),
                                   and checks the windows against the truth

Pages of 150 dpi letter size carry lines of text and photographs: "continuous" ones, grey
tones darker than the paper, and "dithered" ones, Floyd-Steinberg dots that only a halftone
detector sees as a region. The stand-in of that detector reports each dithered photograph's
box grown by a few pixels with ragged edges, as a coarse detector would. Judged: every
photograph has one window (a component of awBldWin.yes, 8-connected) whose bounding box has
IoU >= 0.9 with the photograph's box, no window lies elsewhere and no text line carries a
tagged pixel. The qerun form uses the continuous pages only (without the detector a dithered
photograph has no solid runs for the line filter).
"""
import os
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFont
from scipy import ndimage

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import intfile  # noqa: E402
import opcases  # noqa: E402

W, H = 1275, 1650
PAPER = 245
WORDS = "Auto windows keep photographs apart from text lines on scanned pages 0123456789"


def photo(rng, h, w, kind):
    tone = ndimage.gaussian_filter(rng.random((h, w)), 10)
    tone = (tone - tone.min()) / (np.ptp(tone) + 1e-9)
    if kind == "continuous":
        return (40 + tone * 140).astype(np.uint8)
    return np.array(Image.fromarray((tone * 255).astype(np.uint8)).convert("1")).astype(np.uint8) * 255


def make_page(rng, kind, layout):
    im = Image.new("L", (W, H), PAPER)
    draw = ImageDraw.Draw(im)
    font = ImageFont.load_default()
    boxes = [(x, y, x + w, y + h) for x, y, w, h in layout]
    text = []
    for y in range(120, H - 120, 36):
        for x0, x1 in ((100, 600), (680, 1180)):
            if any(not (y + 14 < b[1] - 12 or y > b[3] + 12) and not (x1 < b[0] or x0 > b[2]) for b in boxes):
                continue
            words = " ".join(rng.permutation(WORDS.split()))[:60]
            draw.text((x0, y), words, fill=20, font=font)
            bx = draw.textbbox((x0, y), words, font=font)
            text.append(bx)
    page = np.array(im)
    ht = np.zeros_like(page)
    for x0, y0, x1, y1 in boxes:
        page[y0:y1, x0:x1] = photo(rng, y1 - y0, x1 - x0, kind)
        if kind == "dithered":
            g = 4
            ht[y0 - g:y1 + g, x0 - g:x1 + g] = 1
            for r in range(y0 - g, y1 + g):  # ragged left and right edges
                ht[r, x0 - g:x0 - g + rng.integers(0, 4)] = 0
                ht[r, x1 + g - rng.integers(0, 4):x1 + g] = 0
    return page, ht, boxes, text


def make(casefile, folder):
    rng = np.random.default_rng(2220)
    layouts = [[(600, 300, 500, 400)], [(150, 200, 420, 330), (700, 900, 450, 500)],
               [(300, 1000, 650, 380)]]
    made = []
    for kind in ("continuous", "dithered"):
        for layout in layouts:
            page, ht, boxes, text = make_page(rng, kind, layout)
            k = len(made)
            Image.fromarray(page).convert("RGB").save(os.path.join(folder, "page%d.png" % k))
            made.append(opcases.Case(name="%s %d" % (kind, k), kind=kind, width=W, lines=H,
                                     photos=[v for b in boxes for v in b], text=[v for b in text for v in b],
                                     data={"grey": page.tobytes(), "ht": ht.tobytes()}))
    hist = np.zeros(256, "<i4")
    hist[PAPER] = W * 40  # the lead edge: paper only
    hist.tofile(os.path.join(folder, "hist.bin"))
    opcases.write(casefile, made)


def tagged_plane(folder, k, w, h):
    raw = os.path.join(folder, "win%d.raw" % k)
    if os.path.exists(raw):
        return np.fromfile(raw, np.uint8).reshape(h, w) != 0
    path = os.path.join(folder, "out%d.int" % k)
    img = intfile.read_file(path)
    sections, _ = intfile.parse_header(open(path, "rb").read())
    seg = dict(next(f for s, f in sections if s == "OmegaSegmentation"))
    where = next(key for key, v in seg.items() if v == "awBldWin.yes")
    ch, bit = where.split(".")[0], where.split(".")[1]
    parts = img.parts[0] + img.parts[1] + int(ch[2:])
    off = sum(img.bytes[:parts])
    lines = np.frombuffer(img.data, np.uint8).reshape(h, img.line_bytes())
    plane = lines[:, off:off + w]
    return (plane >> int(bit[3:]) & 1) != 0


def iou(a, b):
    ix = max(0, min(a[2], b[2]) - max(a[0], b[0]))
    iy = max(0, min(a[3], b[3]) - max(a[1], b[1]))
    inter = ix * iy
    return inter / ((a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter)


def judge(casefile, folder):
    failed = []
    for k, c in enumerate(opcases.read(casefile)):
        w, h = int(c["width"]), int(c["lines"])
        plane = tagged_plane(folder, k, w, h)
        photos = np.array([int(v) for v in c["photos"].split(",")]).reshape(-1, 4)
        text = np.array([int(v) for v in c["text"].split(",")]).reshape(-1, 4)
        lab, n = ndimage.label(plane, np.ones((3, 3)))
        windows = ndimage.find_objects(lab)
        wboxes = [(s[1].start, s[0].start, s[1].stop, s[0].stop) for s in windows]
        missed, extra = 0, 0
        used = set()
        for p in photos:
            best = max(range(n), key=lambda i: iou(p, wboxes[i]), default=None)
            if best is None or iou(p, wboxes[best]) < 0.9:
                missed += 1
                continue
            used.add(best)
        extra = n - len(used)
        on_text = sum(int(plane[t[1]:t[3], t[0]:t[2]].sum() > 0) for t in text)
        print(c["name"], "photographs", len(photos), "missed", missed, "extra windows", extra,
              "text lines tagged", on_text, "of", len(text),
              "IoU", [round(max((iou(p, b) for b in wboxes), default=0), 3) for p in photos])
        if missed or extra or on_text:
            failed.append(c["name"])
    assert not failed, failed


if __name__ == "__main__":
    if sys.argv[1] == "judge":
        judge(sys.argv[2], sys.argv[3])
    else:
        make(sys.argv[1], sys.argv[2])
