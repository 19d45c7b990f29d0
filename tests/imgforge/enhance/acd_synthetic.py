#!/usr/bin/python3
"""Synthetic data and labelled pages for the circular-mark detector and the template search,
whose real template data the detector does not ship.

acd_synthetic.py fuzzdata OUT   the data as C arrays (tests/support/acd_synthetic_data.inc)
acd_synthetic.py seeds FOLDER   seeds of the fuzz target acdlite_synthetic: drawn marks and a note
acd_synthetic.py OUT   writes (tests/support/opcases.py format):
  one case "data": blocks mark<t>s<s> (raw mark grids of templates 0, 1 and 2 at scales
      0, 1, 2, made from the drawn marks as the verification sees them) and note<r> (the
      samples of CAN0010f at resolutions 0, 1, 2, taken from the drawn note);
  then pages (100 dpi, linear RGB, pixel-interleaved): field detector ("marks" or
      "notes"), label 1 (must be found with that detector's data) or 0 (found by neither).
"""
import math
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
sys.path.insert(0, HERE)
import opcases  # noqa: E402
import acd_model  # noqa: E402
import acd_marks_model as mm  # noqa: E402
from acd_pages import corpus_rgb, paper  # noqa: E402

DPI = 100
BLACK_INK = (8, 8, 8)
RED_INK = (180, 30, 40)
# Mark templates: class, diameter, ring pair offset, first reference orientation.
MARKS = {0: (0, 62, 48, 24), 1: (2, 58, 0, 8), 2: (0, 59, 23, 9)}
NOTE_IN = (6.0, 2.75)
NOTE_COLS, NOTE_ROWS, NOTE_STEPS = (8, 17, 46), (3, 7, 18), (16, 8, 3)


# ---------------- Marks ----------------

def mark_ink(shape, cx, cy, D, klass, angle):
    """Where a mark of the class and diameter lies, turned by angle (radians)."""
    h, w = shape
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float64)
    dx, dy = xx - cx, yy - cy
    ca, sa = math.cos(angle), math.sin(angle)
    u, v = ca * dx + sa * dy, -sa * dx + ca * dy   # the mark's own axes
    r = np.hypot(dx, dy)
    R = D / 2.0
    def blot(radius, degrees, size=5):
        a = math.radians(degrees)
        return np.hypot(u - radius * math.cos(a), v - radius * math.sin(a)) < size

    if klass == 0:
        # A dark outline, a texture of two thirds ink inside (square to the page, so that its
        # box sums do not change as the mark turns) and solid blots where the
        # orientation rings of templates 0 (radius 16, a quarter turn apart) and 2 (radius
        # 25, 23 steps of 64 apart) read them.
        ink = (r <= R - 0.5) & (r > R - 3.5)
        ink |= (r <= R - 3.5) & ((xx + yy) % 3 != 0)
        ink |= blot(16, 0) | blot(16, 90) | blot(22.5, 200, 4) | blot(22.5, 200 - 129.375, 4)
        ink &= r <= R - 0.5
    else:
        # An outline, lines one pixel wide every 4 (square to the page) over part of the
        # inside, and one solid blot.
        ink = np.abs(r - (R - 2)) < 1.5
        ink |= (r < R - 5) & (xx % 4 == 0) & (v < 2)
        ink |= blot(22, 90, 5)
    return ink


def draw_mark(rgb, cx, cy, D, klass, angle):
    ink = mark_ink(rgb.shape[:2], cx, cy, D, klass, angle)
    rgb[ink] = BLACK_INK if klass == 0 else RED_INK
    return rgb


def lab_planes(rgb):
    f = rgb.astype(np.float64)
    return [np.asarray(p, np.int64) for p in acd_model.row_to_lab(f[..., 0], f[..., 1], f[..., 2])]


def mark_grids(t):
    """Grids of template t from its mark drawn square and centred, verified as the detector
    verifies it: binarised, box-filtered, turned to the first reference orientation."""
    klass, D, offset, ref = MARKS[t]
    page = draw_mark(paper(120, 120, (255, 255, 255)), 60, 60, D, klass, 0.0)
    p = mm.Page(*lab_planes(page), klass)
    chords = mm.CHORDS[30 if D <= 60 else 33]
    n, mask = mm.binarise(p, 60, 60, chords, False)
    f8 = mm.box(mask, 8)
    f4 = mm.box(mask, 4)
    k = mm.orientation(f8, t, offset)
    m = 2 * ((k - ref) % 64)
    return [mm.grid(f8 if s < 2 else f4, s, m) for s in range(3)], n


# ---------------- Notes ----------------

def note_face(u, v):
    """Lightness-like grey of the note at (u, v) inches from its top left corner."""
    g = 150 + 55 * np.sin(u * 2.1 + 0.4) * np.cos(v * 2.6) + 35 * np.cos(u * 1.3 - v * 1.7)
    g = np.where((u > 3.8) & (u < 5.4) & (v > 0.5) & (v < 2.2), 60, g)   # a portrait's oval-ish dark field
    g = np.where(np.hypot(u - 1.2, v - 1.4) < 0.45, 235, g)
    return np.clip(g, 0, 255)


def draw_note(rgb, cx, cy, angle):
    h, w = rgb.shape[:2]
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float64)
    ca, sa = math.cos(angle), math.sin(angle)
    L, H = NOTE_IN[0] * DPI, NOTE_IN[1] * DPI
    u = (ca * (xx - cx) + sa * (yy - cy)) + L / 2
    v = (-sa * (xx - cx) + ca * (yy - cy)) + H / 2
    inside = (u >= 0) & (u < L) & (v >= 0) & (v < H)
    grey = note_face(u[inside] / DPI, v[inside] / DPI)
    rgb[inside] = np.repeat(grey[:, None], 3, axis=1).astype(np.uint8)
    return rgb


def note_samples():
    """The samples of the note: its lightness code at the sampling grid of each resolution,
    the grid starting 6 pixels (25 dpi) in from the top left corner."""
    out = []
    for r in range(3):
        vals = []
        for v in range(NOTE_ROWS[r]):
            for u in range(NOTE_COLS[r]):
                x, y = (6 + u * NOTE_STEPS[r] + 1.5) / 25.0, (6 + v * NOTE_STEPS[r] + 1.5) / 25.0
                g = float(note_face(np.array(x), np.array(y)))
                L = acd_model.row_to_lab(*[np.array([g])] * 3)[0][0]
                vals.append(int(L))
        out.append(vals)
    return out


# ---------------- Pages ----------------

def photo_part(photo, w, h, x, y, lighten):
    if photo is None or photo.shape[0] < y + h or photo.shape[1] < x + w:
        return paper(w, h, (246, 244, 236))
    part = photo[y:y + h, x:x + w].astype(np.float64)
    return (lighten * 245 + (1 - lighten) * part).astype(np.uint8)


def case(name, rgb, detector, label):
    h, w, _ = rgb.shape
    return opcases.Case(name=name, width=w, height=h, resolution=DPI, detector=detector, label=label,
                        data={"in": rgb.tobytes()})


def mark_pages(rng, photo):
    cases = []
    for k in range(24):
        klass = 0 if k % 2 == 0 else 2
        D = 58 + k % 5
        angle = rng.uniform(0, 2 * math.pi)
        if k < 16:
            page, where = paper(300, 300, (255, 255, 255)), "white paper"
        else:
            page, where = photo_part(photo, 300, 300, 40 * (k - 16), 30 * (k - 16), 0.75), "1555.007.jpg"
        cx, cy = 150 + rng.uniform(-30, 30), 150 + rng.uniform(-30, 30)
        draw_mark(page, cx, cy, D, klass, angle)
        cases.append(case("%s mark D %d turned %d degrees on %s" % ("black" if klass == 0 else "red", D,
                                                                     round(math.degrees(angle)), where),
                          page, "marks", 1))
    return cases


def note_pages(rng, photo):
    cases = []
    for k in range(24):
        angle = math.radians(45.0 * k / 23.0) * (1 if k % 3 else -1)
        if k < 16:
            page, where = paper(820, 780, (255, 255, 255)), "white paper"
        else:
            page, where = photo_part(photo, 820, 780, 10 * (k - 16), 8 * (k - 16), 0.0), "1555.007.jpg"
            if page.shape[0] != 780:
                page = paper(820, 780, (246, 244, 236))
        cx, cy = 410 + rng.uniform(-40, 40), 390 + rng.uniform(-40, 40)
        draw_note(page, cx, cy, angle)
        cases.append(case("note turned %.1f degrees on %s" % (math.degrees(angle), where), page, "notes", 1))
    return cases


def negative_pages(rng, photo):
    cases = []
    for name in ("feyn.tif", "witten.tif", "pageseg1.tif", "scots-frag.tif", "lucasta.047.jpg", "w91frag.jpg",
                 "1555.007.jpg", "rabi.png"):
        page = corpus_rgb(name)
        if page is not None:
            # At 300 dpi the corpus pages are read as 100 dpi after a third of their lines.
            cases.append(opcases.Case(name="corpus " + name, width=page.shape[1], height=page.shape[0],
                                      resolution=300, detector="both", label=0, data={"in": page.tobytes()}))
    # Rings and discs of other sizes.
    for k, D in enumerate((30, 40, 48, 76, 90, 110)):
        page = paper(300, 300, (255, 255, 255))
        draw_mark(page, 150, 150, D, 0 if k % 2 == 0 else 2, rng.uniform(0, 6))
        cases.append(case("mark of diameter %d" % D, page, "both", 0))
    # Stamps: a thick round outline with text-like strokes inside.
    for k in range(4):
        page = paper(300, 300, (255, 255, 255))
        yy, xx = np.mgrid[0:300, 0:300]
        r = np.hypot(xx - 150, yy - 150)
        ink = (np.abs(r - 29) < 3) | ((r < 22) & ((yy // 3) % 3 == 0) & (np.abs(xx - 150) < 18))
        page[ink] = RED_INK if k % 2 else BLACK_INK
        cases.append(case("stamp %d" % k, page, "both", 0))
    # Text pages and rectangles of other shapes.
    for k in range(4):
        page = paper(820, 780, (255, 255, 255))
        for line in range(40, 740, 22):
            for x in range(40, 780, 9):
                if rng.uniform() < 0.75:
                    page[line:line + 11, x:x + 2 + int(rng.integers(0, 5))] = 20
        cases.append(case("text page %d" % k, page, "both", 0))
    for k, (wi, hi) in enumerate(((4.0, 4.0), (7.5, 1.2), (3.0, 5.0))):
        page = paper(820, 780, (255, 255, 255))
        yy, xx = np.mgrid[0:780, 0:820]
        inside = (np.abs(xx - 410) < wi * 50) & (np.abs(yy - 390) < hi * 50)
        page[inside] = (90 + 60 * np.sin(xx[inside] / 17.0))[:, None].astype(np.uint8)
        cases.append(case("rectangle %.1f x %.1f in" % (wi, hi), page, "both", 0))
    # Photographs.
    while len(cases) < 30:
        k = len(cases)
        page = photo_part(photo, 820, 780, 20 * k, 10 * k, 0.0) if photo is not None else \
            np.tile(np.linspace(0, 255, 820)[None, :, None], (780, 1, 3)).astype(np.uint8)
        cases.append(case("photograph part %d" % k, page, "both", 0))
    return cases


def synthetic_data():
    marks = [mark_grids(t)[0] for t in range(3)]
    return marks, note_samples()


def write_fuzzdata(path):
    marks, notes = synthetic_data()
    out = ["// Written by tests/imgforge/enhance/acd_synthetic.py fuzzdata: the synthetic raw mark grids",
           "// (templates 0 to 2, scales 0 to 2) and the samples of CAN0010f (resolutions 0 to 2).",
           "// clang-format off"]
    for t in range(3):
        for s in range(3):
            out.append("const int mark%d_scale%d[] = {%s};" % (t, s, ", ".join(str(int(v)) for v in marks[t][s])))
    for r in range(3):
        out.append("const int note_res%d[] = {%s};" % (r, ", ".join(str(v) for v in notes[r])))
    out.append("// clang-format on")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def write_seeds(folder):
    import struct
    rng = np.random.default_rng(2130)
    pages = []
    for klass, D in ((0, 60), (2, 58)):
        page = draw_mark(paper(120, 120, (255, 255, 255)), 60.4, 59.7, D, klass, rng.uniform(0, 6))
        pages.append(("mark-%s-D%d-100-dpi" % ("black" if klass == 0 else "red", D), page, 100))
    # A note at 25 dpi: a quarter of the size a side, made 100 dpi again by the detector.
    big = draw_note(paper(760, 500, (255, 255, 255)), 380, 250, math.radians(12))
    pages.append(("note-12-degrees-25-dpi", big[::4, ::4].copy(), 25))
    for name, page, dpi in pages:
        h, w, _ = page.shape
        head = struct.pack("<HHhBBBBBB", w - 1, h - 1, dpi, 0, 1, 0, 0, 0, 7)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(head + page.tobytes())


def main():
    if sys.argv[1] == "fuzzdata":
        write_fuzzdata(sys.argv[2])
        return
    if sys.argv[1] == "seeds":
        write_seeds(sys.argv[2])
        return
    rng = np.random.default_rng(1130)
    photo = corpus_rgb("1555.007.jpg")
    data = {}
    marks, notes = synthetic_data()
    for t in range(3):
        for s in range(3):
            data["mark%ds%d" % (t, s)] = mm.ints(marks[t][s])
    for r, vals in enumerate(notes):
        data["note%d" % r] = mm.ints(vals)
    cases = [opcases.Case(name="data", data=data)]
    cases += mark_pages(rng, photo) + note_pages(rng, photo) + negative_pages(rng, photo)
    opcases.write(sys.argv[1], cases)


if __name__ == "__main__":
    main()
