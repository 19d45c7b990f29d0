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
                                     with the colour name the operation's steps give it and
                                     a window within two reduction cells of its box (three
                                     at the right and bottom edges), nothing else reported,
                                     and the entries must be the regions the steps make

Twenty pages, six of 2550 x 3300 and fourteen of 600 x 800 pixels, in both interleaves and
both photometries. Strokes are highlighter marks of the named hues (full saturation and
value, multiplied over the page, so the text under them stays dark) drawn over lines of
black text and, one a page, over a photograph of low saturation.

The expected names come from the operation's own steps, modelled below one by one, apart
from the code: block means, the precise path to "hsv" (a linear page goes through XYZ, the
white point and primaries of sRGB and its encoding curve, so green 85 reads 105), the
ranges, the levels' error diffusion to 16 hue levels, the 2 x 2 median, then per candidate
hue the morphology, the 8-connected components and the merge around the hue circle. A name
cannot be read off the stroke's colour alone: the diffusion spreads a hue between two levels
over both in proportion, the median (the upper of its two middle values) favours the higher
one, and when the two shares are near (the linear red, hue 245, 0.41 of the way from 238 to
255) the merge keeps the name of the larger mass, pink on the large page, red on the small
ones. Over the photograph the cells are blends, but each is computed from its own pixels, so
no stroke there needs an allowance either.

Windows: the left and top edges may lie two cells out (a cell partly covered by the stroke
counts whole; the last dilation adds one); the right and bottom edges three: the same two,
and the median, whose taps are the cell, its left, upper and upper-left neighbours, so the
cell past the last stroke cell sees two stroke values of four and takes the upper one.

A region inside a stroke that no stroke claims is stated as nested, not extra, only in the
case the merge rule makes: a paired bin (34 and 51, 119 and 136, 204 and 221, each searched as
the pair's range) finds the stroke's patch under both hues; the copy near the stroke's hue
merges, the other lies 34 steps away and stays (cyan over a teal stroke). Such a region must
carry the paired name and lie inside the stroke; any other one is extra.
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


# The operation's steps, modelled one by one.

# Hue bins: the names of the hue plane's values 17, 34, ..., 255; the pairs searched as one range.
BIN_NAMES = dict(zip(range(17, 256, 17), ["orange", "yellow", "yellow", "spring", "green", "teal", "cyan", "cyan",
                                          "azure", "blue", "violet", "magenta", "magenta", "pink", "red"]))
PAIRS = {34: 51, 51: 34, 119: 136, 136: 119, 204: 221, 221: 204}

# The precise path: the named XYZ-to-space matrices, the white points, the Bradford cone
# matrix of the von Kries adaptation, the sRGB curve (gamma, offset, top, top + offset,
# threshold, slope).
XYZ_TO_QRGB = np.array([[2.9438, -1.4608, -0.4568], [-1.095, 2.0257, 0.036], [0.0779, -0.2724, 1.4518]])
XYZ_TO_SRGB = np.array([[3.241, -1.5374, -0.4986], [-0.9692, 1.876, 0.0416], [0.0556, -0.204, 1.057]])
XYZ_TO_LMS = np.array([[0.8951, 0.2664, -0.1614], [-0.7502, 1.7135, 0.0367], [0.0389, -0.0685, 1.0296]])
D50, D65 = np.array([0.9642, 1.0, 0.8249]), np.array([0.9504, 1.0, 1.0889])
SRGB_CURVE = (2.4, 0.055, 1.0, 1.055, 0.0031308, 12.9232)


def signed_power(x, e):
    return np.sign(x) * np.abs(x) ** e


def curve(encode):
    """The 4096-point table over 0 .. 1 of the sRGB curve, either way."""
    g, a, _, k, l0, s = SRGB_CURVE
    x = np.linspace(0.0, 1.0, 4096)
    y = np.where(x > l0, signed_power(x, 1 / g) * k - a, x * s) if encode else \
        np.where(x > s * l0, signed_power((x + a) / k, g), x / s)
    return x, y


def lookup(v, table):
    """Linear interpolation, the end segments extended beyond the ends."""
    x, y = table
    out = np.interp(v, x, y)
    lo, hi = v < x[0], v > x[-1]
    out[lo] = y[0] + (y[1] - y[0]) * (v[lo] - x[0]) / (x[1] - x[0])
    out[hi] = y[-2] + (y[-1] - y[-2]) * (v[hi] - x[-2]) / (x[-1] - x[-2])
    return out


def to_hsv(rgb, srgb):
    """8-bit RGB (n x 3) to 8-bit hue, saturation and value by the precise path."""
    v = rgb.astype(np.float64) / 255.0
    encode = curve(True)
    if srgb:
        # Same white (no adaptation); the matrices cancel and the two curves join into one table.
        decode = curve(False)
        v = lookup(v.ravel(), (decode[0], lookup(decode[1], encode))).reshape(-1, 3)
    else:
        # rgbLinear: no curve, its matrix to XYZ (D50), the adaptation to D65, sRGB's matrix and curve.
        cone = XYZ_TO_LMS
        adapt = np.linalg.inv(cone) @ np.diag((cone @ D65) / (cone @ D50)) @ cone
        m = XYZ_TO_SRGB @ adapt @ np.linalg.inv(XYZ_TO_QRGB)
        v = lookup((v @ m.T).ravel(), encode).reshape(-1, 3)
    r, g, b = v[:, 0], v[:, 1], v[:, 2]
    hi, lo = v.max(1), v.min(1)
    with np.errstate(divide="ignore", invalid="ignore"):
        sat = np.where(hi == 0, 0.0, (hi - lo) / hi)
        span = hi - lo
        hue = 60 * np.where(r == hi, (g - b) / span, np.where(g == hi, 2 + (b - r) / span, 4 + (r - g) / span))
    hue = np.where((hi == 0) | (sat == 0), 0.0, hue)
    hue = np.where(hue < 0, hue + 360, np.where(hue > 360, hue - 360, hue))
    out = np.stack([hue * 255 / 360, sat * 255, hi * 255], 1)
    return np.clip(np.trunc(out + 0.5), 0, 255).astype(np.int64)


def rnd(a):
    """a + 0.5 truncated toward zero."""
    return int(a + 0.5)


def diffuse(plane, levels):
    """Floyd-Steinberg error diffusion of an 8-bit plane to evenly spaced levels, by the
    tables: the level of v, and an error's shares 7, 1, 5, 3 sixteenths (right, below right,
    below, below left), the right one taking what rounding leaves."""
    step = 255.0 / (levels - 1)
    level = [rnd(step * rnd(v / step)) for v in range(256)]
    shares = {}
    for e in range(-128, 128):
        s3, s2, s1 = rnd(e * 3 / 16), rnd(e * 5 / 16), rnd(e / 16)
        shares[e] = (e - s3 - s2 - s1, s1, s2, s3)
    h, w = plane.shape
    out = np.zeros_like(plane)
    row = [0] * (w + 2)  # pixel x at x + 1
    for y in range(h):
        src, dst = plane[y].tolist(), [0] * w
        carry, row[1] = row[1], 0
        for x in range(w):
            v = src[x] + carry
            q = level[min(max(v, 0), 255)]
            dst[x] = q
            s0, s1, s2, s3 = shares[v - q]
            row[x] += s3
            row[x + 1] += s2
            carry, row[x + 2] = s0 + row[x + 2], s1
        out[y] = dst
    return out


def median_2x2(a):
    """The cell, its left, upper and upper-left neighbours: the upper of the two middle
    values; two values on the first line and column, the cell itself at the corner."""
    h, w = a.shape
    left, up = np.pad(a, ((0, 0), (1, 0)))[:, :w], np.pad(a, ((1, 0), (0, 0)))[:h]
    upleft = np.pad(a, ((1, 0), (1, 0)))[:h, :w]
    out = np.sort(np.stack([a, left, up, upleft]), 0)[2]
    out[0] = np.maximum(a[0], left[0])
    out[:, 0] = np.maximum(a[:, 0], up[:, 0])
    out[0, 0] = a[0, 0]
    return out


def hue_plane(rgb, srgb, fx, fy):
    """The first graph: block means, hsv, saturated and bright cells, levels 16 4 4, median,
    the second range, the hue."""
    h, w = rgb.shape[0] // fy, rgb.shape[1] // fx
    cells = rgb[:h * fy, :w * fx].reshape(h, fy, w, fx, 3).sum((1, 3), dtype=np.int64) // (fx * fy)
    hsv = to_hsv(cells.reshape(-1, 3), srgb).reshape(h, w, 3)
    hsv[(hsv[..., 1] < 32) | (hsv[..., 2] < 64)] = 0
    hue, sat, val = (median_2x2(diffuse(hsv[..., k], n)) for k, n in ((0, 16), (1, 4), (2, 4)))
    hue[(sat < 85) | (val < 85)] = 0
    return hue


def regions(hue, fx, fy, least=32):
    """The second graph per candidate hue, the components as regions in image pixels, then
    the merge: (name, x, y, width, height) largest mass first."""
    counts = np.bincount(hue.ravel(), minlength=256)
    candidates = sorted((v for v in BIN_NAMES if counts[v] >= 100), key=lambda v: -counts[v])
    square5, square3, row7 = np.ones((5, 5), bool), np.ones((3, 3), bool), np.ones((1, 7), bool)
    found = []
    for v in candidates:
        lo, hi = sorted((v, PAIRS.get(v, v)))
        b = (hue >= lo) & (hue <= hi)
        for op, element in ((ndimage.binary_dilation, square5), (ndimage.binary_erosion, square5),
                            (ndimage.binary_erosion, square3), (ndimage.binary_dilation, square3),
                            (ndimage.binary_dilation, row7), (ndimage.binary_erosion, row7),
                            (ndimage.binary_dilation, square3)):
            b = op(b, element)
        labels, _ = ndimage.label(b, np.ones((3, 3)))
        for i, (ys, xs) in enumerate(ndimage.find_objects(labels)):
            if xs.stop - xs.start < least // fx or ys.stop - ys.start < least // fy:
                continue
            mass = int((labels[ys, xs] == i + 1).sum()) * fx * fy
            found.append([BIN_NAMES[v], xs.start * fx, ys.start * fy, (xs.stop - xs.start) * fx,
                          (ys.stop - ys.start) * fy, v, mass])
    found.sort(key=lambda r: -r[6])
    for i, s in enumerate(found):
        j = i + 1
        while j < len(found):
            q = found[j]
            d = abs(s[5] - q[5])
            d = 255 - d if d >= 128 else d
            x0, y0 = max(s[1], q[1]), max(s[2], q[2])
            x1, y1 = min(s[1] + s[3], q[1] + q[3]), min(s[2] + s[4], q[2] + q[4])
            if d <= 17 and x1 > x0 and y1 > y0:
                x0, y0 = min(s[1], q[1]), min(s[2], q[2])
                x1, y1 = max(s[1] + s[3], q[1] + q[3]), max(s[2] + s[4], q[2] + q[4])
                s[1:5] = [x0, y0, x1 - x0, y1 - y0]
                s[6] += q[6]
                del found[j]
            else:
                j += 1
    return [tuple(r[:5]) for r in found]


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


def circular(a, b):
    d = abs(a - b)
    return 255 - d if d >= 128 else d


def paired_copy(name, stroke):
    """A region of this name is the far copy of a pair that finds a stroke of that name: one
    hue of the pair lies within 17 steps of the stroke's (that copy merges), the other not."""
    own = [v for v, n in BIN_NAMES.items() if n == stroke]
    for a, b in PAIRS.items():
        if BIN_NAMES[a] == name and name != stroke and any(circular(a, v) <= 17 for v in own) and \
                all(circular(b, v) > 17 for v in own):
            return True
    return False


def judge(casefile, results):
    got = {}
    for line in open(results, encoding="ascii"):
        k, name, x, y, w, h = line.split()
        got.setdefault(int(k), []).append((name, int(x), int(y), int(w), int(h)))
    missed_all, extra_all, nested_all, differ_all, unnamed_all = 0, 0, 0, 0, 0
    for k, c in enumerate(opcases.read(casefile)):
        width, lines = int(c["width"]), int(c["lines"])
        fx, fy = factor(width), factor(lines)
        rgb = np.frombuffer(c.data["rgb"], np.uint8).reshape(lines, width, 3)
        made = sorted(regions(hue_plane(rgb, c["photometry"] == "sRGB", fx, fy), fx, fy))
        reports = sorted(got.get(k, []))
        if made != reports:
            differ_all += 1
            print(c["name"], "the steps make", made, "reported", reports)

        def near(r, x, y, w, h):
            return abs(r[1] - x) <= 2 * fx and abs(r[2] - y) <= 2 * fy and abs(r[1] + r[3] - x - w) <= 3 * fx \
                and abs(r[2] + r[4] - y - h) <= 3 * fy

        def inside(r, x, y, w, h):
            return r[1] >= x - 2 * fx and r[2] >= y - 2 * fy and r[1] + r[3] <= x + w + 3 * fx \
                and r[2] + r[4] <= y + h + 3 * fy

        names = [n for n in c["names"].split(",") if n]
        boxes = [int(v) for v in c["boxes"].split(",") if v]
        boxes = [boxes[i:i + 4] for i in range(0, len(boxes), 4)]
        left, missed, claimed = list(reports), 0, []
        for name, box in zip(names, boxes):
            expect = {r[0] for r in made if near(r, *box)}
            # On an sRGB page the path gives each stroke its own hue back: a check of the steps above.
            if len(expect) != 1 or (c["photometry"] == "sRGB" and expect != {name}):
                unnamed_all += 1
                print(c["name"], "stroke", name, box, "named by the steps", sorted(expect))
                continue
            want = expect.pop()
            hit = [r for r in left if r[0] == want and near(r, *box)]
            if len(hit) != 1:
                missed += 1
                print(c["name"], "stroke", name, box, "to be named", want, "reported as", hit)
            for r in hit:
                left.remove(r)
            claimed.append((want, box))
        nested = [r for r in left if any(inside(r, *box) and paired_copy(r[0], want) for want, box in claimed)]
        if nested:
            print(c["name"], "nested", nested)
        extra = [r for r in left if r not in nested]
        if extra:
            print(c["name"], "extra", extra)
        if extra or missed:
            print(c["name"], "strokes", list(zip(names, boxes)), "reports", reports)
        missed_all += missed
        extra_all += len(extra)
        nested_all += len(nested)
    print("missed", missed_all, "extra", extra_all, "nested", nested_all, "pages unlike the steps", differ_all,
          "strokes the steps do not name", unnamed_all)
    assert missed_all == 0 and extra_all == 0 and differ_all == 0 and unnamed_all == 0


if __name__ == "__main__":
    if sys.argv[1] == "judge":
        judge(sys.argv[2], sys.argv[3])
    else:
        make(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else "")
