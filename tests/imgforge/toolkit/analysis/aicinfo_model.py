#!/usr/bin/env python3
"""NumPy model of the automatic-crop analyses aicinfo and aicinfo_binary, and the pages
their tests run on.

  aicinfo_model.py cases OUT [CORPUS]
      writes to OUT one case (tests/support/opcases.py) per run: its page in block "page"
      (a Pillow TIFF, 256 and 512 square, grey and RGB; the corpus JPEGs made 512 x 512 by
      ImageMagick; the corpus scans made 512 x 512 and 1-bit by it) named "file", and
      "operation", "photometry", "arguments" and the model's "window" (x, y, width,
      height, repr)
  aicinfo_model.py CASES ANSWERS
      the window in each case's block "int", a file of writeint (read with intfile.py's
      header parser): answered with "entries", "field0" and "window"

The model: 4 x 4 blocks; aicinfo's block variances, sorted, smoothed by a moving average of
11 whose running sum is truncated to an integer after every step, the knee of the curve
and 0.4 (1.2 with "mapped") times it as the threshold, per image part; aicinfo_binary's
p - p^2 of the set pixels of each block, sorted without repeats, the knee and 1.2 times
it; then holes (4-connected) filled that touch no edge or have fewer than 15 blocks, the
edge ring cleared, groups (8-connected) under 4 blocks dropped; the bounding window widened
by the border. No knee (a flat curve, fewer than 3 distinct values) or no block left gives
the whole image.
"""
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image
from scipy import ndimage

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import intfile  # noqa: E402
import opcases  # noqa: E402

CROSS = ndimage.generate_binary_structure(2, 1)
SQUARE = np.ones((3, 3), dtype=int)


def blocks(a, n):
    return a.reshape(n, 4, n, 4).transpose(0, 2, 1, 3).reshape(n, n, 16)


def smooth(v):
    v = [float(x) for x in v]
    n = len(v)
    s = 0
    out = np.zeros(n, dtype=np.int64)
    for k in range(6):
        s = int(s + v[k])
    for k in range(n):
        if 1 <= k <= 5:
            s = int(s + v[k + 5])
        elif k > 5 and k + 5 < n:
            s = int(s + v[k + 5])
            s = int(s - v[k - 6])
        elif k + 5 >= n:
            s = int(s - v[k - 6])
        count = min(n - 1, k + 5) - max(0, k - 5) + 1
        mean = s * (1.0 / 11.0) if count == 11 else s / count
        out[k] = int(mean + 0.5)
    return out


def knee(values, first):
    slope = (float(values[-1]) - float(values[0])) / len(values)
    if slope == 0:
        return None
    best, score = 1, 0.0
    values = [float(x) for x in values]
    for k in range(first, len(values) - 1):
        s = k - values[k] / slope
        if s > score:
            best, score = k, s
    return best


def grey_marks(parts, mapped):
    n = parts[0].shape[0] // 4
    marks = np.zeros((n, n), dtype=bool)
    for p in parts:
        b = blocks(p.astype(np.float64), n)
        mean = b.sum(axis=2) / 16
        var = ((mean[..., None] - b) ** 2).sum(axis=2) / 16
        s = smooth(np.sort(var.ravel()))
        k = knee(s, 1)
        if k is None:
            continue
        marks |= var > s[k] * (1.2 if mapped else 0.4)
    return marks


def binary_marks(parts):
    n = parts[0].shape[0] // 4
    marks = np.zeros((n, n), dtype=bool)
    for p in parts:
        k = blocks(p.astype(np.int64), n).sum(axis=2).astype(np.float64)
        measure = k / 16 + k * k / 256 - 2 * k * k / 256
        u = np.unique(measure)
        if len(u) < 3:
            continue
        best = knee(u, 0)
        marks |= measure >= u[best] * 1.2
    return marks


def clean(marks):
    n = marks.shape[0]
    marks = marks.copy()
    holes, count = ndimage.label(~marks, structure=CROSS)
    ring = np.zeros_like(marks)
    ring[0, :] = ring[-1, :] = ring[:, 0] = ring[:, -1] = True
    for h in range(1, count + 1):
        sel = holes == h
        if not (sel & ring).any() or sel.sum() < 15:
            marks |= sel
    marks &= ~ring
    groups, count = ndimage.label(marks, structure=SQUARE)
    sizes = np.bincount(groups.ravel(), minlength=count + 1)
    small = sizes < 4
    small[0] = False
    marks &= ~small[groups]
    return marks


def window(marks, size, border):
    if not marks.any():
        return [0.0, 0.0, 1.0, 1.0]
    rows, cols = np.nonzero(marks.any(axis=1))[0], np.nonzero(marks.any(axis=0))[0]
    top, bottom, left, right = rows[0], rows[-1], cols[0], cols[-1]
    x, y = left * 4 / size, top * 4 / size
    w, h = (right - left + 1) * 4 / size, (bottom - top + 1) * 4 / size
    b = border * max(w, h)
    x, y = max(0.0, x - b), max(0.0, y - b)
    w += 2 * b
    if x + w > 1:
        w = 1 - x
    h += 2 * b
    if y + h > 1:
        h = 1 - y
    return [float(x), float(y), float(w), float(h)]


def border_of(args):
    words = args.split()
    if "-tight" in words:
        return 0.0
    if "-border" in words:
        return float(words[words.index("-border") + 1])
    return 0.1


def model(path, operation, args):
    img = Image.open(path)
    if operation == "aicinfo_binary":
        a = np.asarray(img.convert("1"), dtype=np.uint8)
        marks = binary_marks([a])
    else:
        a = np.asarray(img)
        parts = [a] if a.ndim == 2 else [a[:, :, c] for c in range(a.shape[2])]
        marks = grey_marks(parts, "-mapped" in args.split())
    return window(clean(marks), a.shape[0], border_of(args))


def page(size, rgb, rng, rects=(), specks=(), holes=(), base=228, noise=2):
    """A plain page with noise, textured dark rectangles, holes of plain page inside them
    and specks of a few content blocks, in pixels (x, y, w, h)."""
    a = base + rng.integers(-noise, noise + 1, (size, size, 3 if rgb else 1))
    for x, y, w, h in list(rects) + list(specks):
        a[y:y + h, x:x + w] = rng.integers(0, 140, (h, w, a.shape[2]))
    for x, y, w, h in holes:
        a[y:y + h, x:x + w] = base
    a = np.clip(a, 0, 255).astype(np.uint8)
    return Image.fromarray(a if rgb else a[:, :, 0])


def read(case):
    blob = case.data["int"]
    sections, at = intfile.parse_header(blob)
    case["entries"] = intfile.field(sections, "Info", "entries", "?")
    case["field0"] = intfile.field(sections, "Info", "field-0", "?").strip('"')
    # The one record ends the file (writeint frames info data after the header).
    values = struct.unpack("<4d", blob[-32:]) if len(blob) - at >= 32 else (-1.0,) * 4
    case["window"] = [repr(v) for v in values]


def main(argv):
    if len(argv) == 3 and argv[1] != "cases":
        cases = opcases.read(argv[1])
        for case in cases:
            read(case)
        opcases.write(argv[2], cases)
        return 0
    if len(argv) in (3, 4) and argv[1] == "cases":
        with tempfile.TemporaryDirectory() as out:
            make_cases(out, argv[2], argv[3] if len(argv) == 4 else "")
        return 0
    sys.stderr.write(__doc__)
    return 2


def make_cases(out, cases_file, corpus):
    """The runs' pages, made in the folder out, and their cases written to cases_file."""
    rng = np.random.default_rng(119)
    runs = []

    def add(name, img, photometry, variants, operation="aicinfo"):
        path = os.path.join(out, name.replace(" ", "_") + ".tif")
        img.save(path)
        for args in variants:
            runs.append((name, path, operation, photometry, args))

    grey, rgb = "grayLinear", "rgbLinear"
    add("grey 256 rectangle", page(256, False, rng, [(40, 60, 150, 120)], [(220, 20, 8, 4)], [(90, 100, 30, 30)]),
        grey, ["", "-tight", "-mapped", "-border 0.3"])
    add("rgb 512 rectangle", page(512, True, rng, [(100, 90, 260, 300)], [(30, 450, 4, 12)], [(200, 200, 40, 40)]),
        rgb, ["", "-tight", "-mapped -tight"])
    add("grey 512 two columns", page(512, False, rng, [(30, 40, 200, 420), (260, 40, 220, 300)]), grey, [""])
    add("rgb 256 near the corner", page(256, True, rng, [(150, 140, 100, 110)]), rgb, ["", "-border 0.5"])
    add("rgb 256 one channel", page(256, True, rng, [(50, 50, 100, 60)], noise=0), rgb, ["-tight"])
    add("grey 256 border example", page(256, False, rng, [(64, 128, 128, 64)], noise=0), grey, [""])
    add("grey 256 uniform", Image.fromarray(np.full((256, 256), 128, np.uint8)), grey, [""])
    add("rgb 512 uniform", Image.fromarray(np.full((512, 512, 3), 200, np.uint8)), rgb, ["-tight"])
    add("binary 256 uniform", Image.fromarray(np.zeros((256, 256), np.uint8)).convert("1"), "", [""],
        "aicinfo_binary")
    bits = page(256, False, rng, [(40, 40, 160, 120)], [(230, 230, 8, 4)], noise=0)
    add("binary 256 rectangle", bits.point(lambda v: 255 if v > 100 else 0).convert("1"), "", ["", "-tight"],
        "aicinfo_binary")
    if corpus:
        # ImageMagick makes the pages side by side, one thread each.
        made = []
        for name in ("1555.007.jpg", "lucasta.047.jpg", "w91frag.jpg"):
            src = os.path.join(corpus, name)
            if os.path.exists(src):
                path = os.path.join(out, name + ".512.tif")
                made.append((name, path, "aicinfo", ["-resize", "512x512!"], src))
        for name in ("feyn.tif", "pageseg1.tif", "rabi.png", "scots-frag.tif"):
            src = os.path.join(corpus, name)
            if os.path.exists(src):
                path = os.path.join(out, name + ".1bit.tif")
                made.append((name, path, "aicinfo_binary",
                             ["-resize", "512x512!", "-threshold", "50%", "-type", "bilevel"], src))
        jobs = [subprocess.Popen(["convert", "-limit", "thread", "1", src] + ops + ["-compress", "none", path])
                for name, path, operation, ops, src in made]
        for job in jobs:
            if job.wait() != 0:
                raise SystemExit("convert failed")
        for name, path, operation, ops, src in made:
            if operation == "aicinfo":
                photometry = rgb if Image.open(path).mode == "RGB" else grey
                for args in ("", "-mapped") if name == "1555.007.jpg" else ("",):
                    runs.append(("corpus " + name, path, operation, photometry, args))
            else:
                runs.append(("corpus " + name, path, operation, "", ""))
    cases = []
    for name, path, operation, photometry, args in runs:
        with open(path, "rb") as f:
            page_bytes = f.read()
        cases.append(opcases.Case(name=name, file=os.path.basename(path), operation=operation,
                                  photometry=photometry, arguments=args,
                                  window=[repr(v) for v in model(path, operation, args)],
                                  data={"page": page_bytes}))
    opcases.write(cases_file, cases)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
