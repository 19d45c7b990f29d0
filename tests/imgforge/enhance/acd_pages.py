#!/usr/bin/python3
"""A labelled set of pages for the currency detector's dot-constellation detector, drawn
from the arrangements' own geometry: five small rings standing out from the paper in the
CIELAB b channel (towards yellow), laid out as type 1 or type 2 around a centre ring.

acd_pages.py positives OUT   rings in both arrangements at 100, 200, 300 and 600 dpi, turned
                             through 12 rotations, at random places and sub-pixel offsets,
                             on white and tinted paper and inside a corpus photograph
acd_pages.py negatives OUT   corpus pages, lone yellow dots 40 pixels apart, highlighter
                             strokes over text, dithered photographs and the positives'
                             rings at 1.5 times the arrangement's scale
acd_pages.py bottom OUT      100 dpi CIELAB pages (fields width, height; blocks L, a, b), each
                             with a group whose lowest dot lies in the last lines
acd_pages.py seeds DIR       a few positives cut to at most 512 x 512 as acdlite fuzz seeds
                             (the layout of tests/fuzz/acdlite_fuzz.cpp)
Pages are RGB, pixel-interleaved, in the case format of tests/support/opcases.py (fields
name, width, height, resolution, label; block "in", and for a positive "stamped", the page
as the VOID overlay's model stamps it)."""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import opcases  # noqa: E402

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "shared", "corpus")

# Directions in 128ths of a turn and radii in pixels at 100 dpi of dots 0 to 3.
ARRANGEMENTS = {1: ((0, 25, 66, 94), (15, 14, 9, 9)), 2: ((0, 8, 34, 53), (13, 15, 15, 13))}
RING_RADIUS = 1.5   # pixels at 100 dpi: a ring about 4 pixels across
RING_WIDTH = 0.75


def constellation(kind, angle, scale=1.0):
    """Centre-relative positions (100 dpi pixels) of the centre and the four dots."""
    offsets, radii = ARRANGEMENTS[kind]
    points = [(0.0, 0.0)]
    for o, r in zip(offsets, radii):
        a = 2 * math.pi * (angle + o) / 128
        points.append((scale * r * math.cos(a), scale * r * math.sin(a)))
    return points


def draw_rings(rgb, centres, dpi, depth=95):
    """Lowers blue over a ring profile around each centre (page pixels): b rises."""
    f = dpi / 100.0
    h, w, _ = rgb.shape
    reach = int(math.ceil((RING_RADIUS + 3 * RING_WIDTH) * f)) + 1
    out = rgb.astype(np.float64)
    for cx, cy in centres:
        x0, x1 = max(0, int(cx) - reach), min(w, int(cx) + reach + 2)
        y0, y1 = max(0, int(cy) - reach), min(h, int(cy) + reach + 2)
        ys, xs = np.mgrid[y0:y1, x0:x1]
        r = np.hypot(xs + 0.5 - cx, ys + 0.5 - cy) / f
        profile = np.exp(-((r - RING_RADIUS) / RING_WIDTH) ** 2)
        out[y0:y1, x0:x1, 2] -= depth * profile
    return np.clip(out, 0, 255).astype(np.uint8)


def paper(w, h, tint):
    page = np.empty((h, w, 3), np.uint8)
    page[:] = tint
    return page


def corpus_rgb(name, dpi=None):
    from PIL import Image
    path = os.path.join(CORPUS, name)
    if not os.path.exists(path):
        return None
    img = Image.open(path).convert("RGB")
    return np.asarray(img, np.uint8).copy()


def case(name, page, dpi, label):
    h, w, _ = page.shape
    data = {"in": page.tobytes()}
    if label:
        # What a find leaves: the page under the VOID brick, as the overlay's model lays it.
        import acd_model
        data["stamped"] = acd_model.stamp(page.transpose(2, 0, 1), dpi, False).transpose(1, 2, 0).tobytes()
    return opcases.Case(name=name, width=w, height=h, resolution=dpi, label=label, data=data)


def positives():
    rng = np.random.default_rng(125)
    cases = []
    dpis = (100, 200, 300, 600)
    papers = ((255, 255, 255), (236, 240, 222), None)
    photo = corpus_rgb("1555.007.jpg")
    n = 0
    for kind in (1, 2):
        for rotation in range(12):
            for p in range(3):
                dpi = dpis[(rotation + p + kind) % 4]
                f = dpi / 100.0
                size = int(120 * f)
                tint = papers[p]
                if tint is None and photo is None:
                    tint = (250, 248, 240)
                if tint is None:
                    # A bright, flat part of the photograph around the group.
                    page = photo[:size, :size].copy() if photo.shape[0] >= size and photo.shape[1] >= size else \
                        paper(size, size, (250, 248, 240))
                    page = (0.35 * page + 0.65 * 245).astype(np.uint8)
                    where = "photograph"
                else:
                    page = paper(size, size, tint)
                    where = "white" if tint == (255, 255, 255) else "tinted"
                angle = rotation * 128 / 12 + rng.uniform(-2, 2)
                cx = size / 2 + rng.uniform(-20, 20) * f + rng.uniform(0, 1)
                cy = size / 2 + rng.uniform(-20, 20) * f + rng.uniform(0, 1)
                centres = [(cx + f * dx, cy + f * dy) for dx, dy in constellation(kind, angle)]
                cases.append(case("type %d, %d dpi, rotation %d, %s paper" % (kind, dpi, rotation, where),
                                  draw_rings(page, centres, dpi), dpi, 1))
                n += 1
    return cases


def negatives():
    rng = np.random.default_rng(126)
    cases = []
    for name in ("feyn.tif", "witten.tif", "pageseg1.tif", "scots-frag.tif", "lucasta.047.jpg", "w91frag.jpg",
                 "1555.007.jpg"):
        page = corpus_rgb(name)
        if page is not None:
            cases.append(case("corpus " + name, page, 300, 0))
    # Lone dots of the rings' size, at least 40 pixels apart.
    for k in range(12):
        dpi = (100, 200, 300)[k % 3]
        f = dpi / 100.0
        size = int(200 * f)
        page = paper(size, size, (255, 255, 255) if k % 2 else (238, 240, 226))
        step = 40 + 4 * k
        centres = [(f * (x + rng.uniform(0, 1)), f * (y + rng.uniform(0, 1)))
                   for y in range(20, 190, step) for x in range(20, 190, step)]
        cases.append(case("lone dots %d apart, %d dpi" % (step, dpi), draw_rings(page, centres, dpi), dpi, 0))
    # Highlighter strokes over text.
    for k in range(6):
        size = 600
        page = paper(size, size, (255, 255, 255))
        for line in range(20, size - 20, 24):
            for x in range(20, size - 20, 9):
                if rng.uniform() < 0.8:
                    page[line:line + 12, x:x + 2 + int(rng.integers(0, 5))] = 30
        for stroke in range(3 + k):
            y = int(rng.integers(20, size - 40))
            page[y:y + 18, 30:size - 30, 2] = np.minimum(page[y:y + 18, 30:size - 30, 2], 60 + 10 * k)
        cases.append(case("highlighter over text %d" % k, page, 300, 0))
    # Dithered photographs.
    photo = corpus_rgb("1555.007.jpg")
    for k in range(6):
        size = 480
        if photo is not None and photo.shape[0] >= size and photo.shape[1] >= size:
            base = photo[:size, :size].astype(np.float64)
        else:
            base = np.tile(np.linspace(0, 255, size)[None, :, None], (size, 1, 3))
        noise = rng.uniform(-64, 64, base.shape)
        page = np.where(base + noise > 127, 255, 0).astype(np.uint8)
        if k % 2:
            page[..., 2] = np.where(base[..., 2] + noise[..., 2] > 160, 255, 0)
        cases.append(case("dithered photograph %d" % k, page, 300 if k < 3 else 200, 0))
    # The positives' rings at 1.5 times the arrangement's scale.
    while len(cases) < 40:
        k = len(cases)
        kind, dpi = 1 + k % 2, (100, 200, 300)[k % 3]
        f = dpi / 100.0
        size = int(160 * f)
        page = paper(size, size, (255, 255, 255))
        centres = [(size / 2 + f * dx, size / 2 + f * dy) for dx, dy in constellation(kind, 11 * k, 1.5)]
        cases.append(case("type %d at 1.5 times, %d dpi" % (kind, dpi), draw_rings(page, centres, dpi), dpi, 0))
    return cases


def bottom_pages():
    cases = []
    for k, (kind, angle, dx) in enumerate(BOTTOM_GROUPS):
        w, h = 96, 64
        cx, cy = 48.3 + dx, h - 21.6
        centres = [(cx + x, cy + y) for x, y in constellation(kind, angle)]
        rgb = draw_rings(paper(w, h, (255, 255, 255)), centres, 100)
        # The same rings straight in b: paper at 128, the ring about 40 above it.
        b = 128 + (255 - rgb[..., 2].astype(np.int64)) * 40 // 95
        L = np.full((h, w), 240, np.int64)
        a = np.full((h, w), 128, np.int64)
        cases.append(opcases.Case(name="type %d at angle %d, lowest dot in the last lines" % (kind, angle),
                                  width=w, height=h, lowest=int(max(y for _, y in centres)),
                                  data={"L": L.astype(np.uint8).tobytes(), "a": a.astype(np.uint8).tobytes(),
                                        "b": b.astype(np.uint8).tobytes()}))
    return cases


# Groups near the bottom: arrangement, base angle, shift of the centre.
BOTTOM_GROUPS = [(2, a, 0.4 * (a % 5)) for a in range(0, 128, 8)] + [(1, a, 0.3 * (a % 7)) for a in range(0, 128, 8)]


def write_seeds(folder):
    import struct
    # Groups the detector finds, of both types, at 100 to 300 dpi.
    wanted = ("type 1, 300 dpi, rotation 0, tinted paper", "type 1, 100 dpi, rotation 2, white paper",
              "type 2, 100 dpi, rotation 0, photograph paper", "type 2, 200 dpi, rotation 4, tinted paper",
              "type 2, 300 dpi, rotation 8, white paper")
    picks = [c for c in positives() if c["name"] in wanted]
    for c in picks:
        w, h = min(c["width"], 512), min(c["height"], 512)
        page = np.frombuffer(c.data["in"], np.uint8).reshape(c["height"], c["width"], 3)[:h, :w]
        head = struct.pack("<HHhBBBBBB", w - 1, h - 1, c["resolution"], 0, 1, 0, 0, 0, 7)
        name = "positive-" + c["name"].replace(", ", "-").replace(" ", "-")
        with open(os.path.join(folder, name), "wb") as f:
            f.write(head + page.tobytes())


def main():
    what, out = sys.argv[1], sys.argv[2]
    if what == "seeds":
        write_seeds(out)
        return
    if what == "bottom":
        opcases.write(out, bottom_pages())
        return
    opcases.write(out, positives() if what == "positives" else negatives())


if __name__ == "__main__":
    main()
