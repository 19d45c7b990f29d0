#!/usr/bin/env python3
"""Model of graydilate and grayerode: OpenCV's dilate and erode with the element's anchor
(its own border rule: pixels outside the image take no part) for flat elements, and a
NumPy model of the rule for weighted, holed and bilevel ones. The output at (x, y) gathers
the input at (x + c - cx, y + r - cy) over the positions whose value is not -256;
weighted: max(0, min(255, max(value + pixel))) and min(255, max(0, min(pixel - value)));
bilevel a b: dilation b where the neighbourhood's minimum is above a, else a; erosion a
where its maximum is below b, else b. Outside the window every sample stays, as do mask
parts.

Usage: graymorph_model.py CASEFILE
"""
import os
import sys

import cv2
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402

OUTSIDE = -256


def element(case):
    text = case.get("file", "3 3 0 0 0 0 0 0 0 0 0")
    tokens = [int(t) if t else 0 for t in text.split(" ")]
    w, h = tokens[0], tokens[1]
    se = np.array(tokens[2:2 + w * h]).reshape(h, w)
    if "center" in case:
        cx, cy = case["center"][0] - 1, case["center"][1] - 1
    else:
        cx, cy = w // 2, h // 2
    return se, cx, cy


def numpy_model(img, se, cx, cy, erosion, bilevel):
    lines, width = img.shape
    h, w = se.shape
    big = np.iinfo(np.int64).max // 4
    # The neighbourhood's extreme: with no position inside, the starting value.
    use_max = erosion == (bilevel is not None)
    acc = np.full(img.shape, -big if use_max else big, dtype=np.int64)
    for r in range(h):
        for c in range(w):
            v = int(se[r, c])
            if v == OUTSIDE:
                continue
            dy, dx = r - cy, c - cx
            src = np.full(img.shape, -big if use_max else big, dtype=np.int64)
            ys, ye = max(0, -dy), min(lines, lines - dy)
            xs, xe = max(0, -dx), min(width, width - dx)
            if ys < ye and xs < xe:
                part = img[ys + dy:ye + dy, xs + dx:xe + dx].astype(np.int64)
                if bilevel is None:
                    part = part - v if erosion else part + v
                src[ys:ye, xs:xe] = part
            acc = np.maximum(acc, src) if use_max else np.minimum(acc, src)
    if bilevel is not None:
        a, b = bilevel
        if erosion:
            m = np.maximum(acc, 0)
            return np.where(m < b, a, b).astype(np.uint8)
        m = np.minimum(acc, 255)
        return np.where(m > a, b, a).astype(np.uint8)
    if erosion:
        return np.clip(np.minimum(acc, 255), 0, 255).astype(np.uint8)
    return np.clip(np.maximum(acc, 0), 0, 255).astype(np.uint8)


def model(case, img):
    se, cx, cy = element(case)
    erosion = case["op"] == "grayerode"
    bilevel = case.get("bilevel")
    if bilevel is not None:
        bilevel = [min(255, max(0, v)) for v in bilevel]
    flat = bilevel is None and np.all(se == 0)
    if flat and case.get("judge") == "opencv":
        kernel = np.ones(se.shape, np.uint8)
        f = cv2.erode if erosion else cv2.dilate
        res = f(img, kernel, anchor=(cx, cy))
    else:
        res = numpy_model(img, se, cx, cy, erosion, bilevel)
    lines, width = img.shape
    x, y, w, h = case.get("window", (0, 0, width, lines))
    x0, y0, x1, y1 = max(0, x), max(0, y), min(width, x + w), min(lines, y + h)
    out = img.copy()
    if x0 < x1 and y0 < y1:
        out[y0:y1, x0:x1] = res[y0:y1, x0:x1]
    return out


def make(name, rng, op, width=41, lines=23, mask=0, low=0, high=256, **args):
    c = opcases.Case(name=name, op=op, width=width, lines=lines, mask=mask, **args)
    img = rng.integers(low, high, (lines, width), dtype=np.uint8)
    m = rng.integers(0, 256, (lines, width), dtype=np.uint8)
    planes = [img] + [m] * mask
    c.data["in"] = b"".join(p[y].tobytes() for y in range(lines) for p in planes)
    out = model(c.fields, img)
    planes = [out] + [m] * mask
    c.data["out"] = b"".join(p[y].tobytes() for y in range(lines) for p in planes)
    return c


def text(w, h, values):
    return f"{w} {h} " + " ".join(str(v) for v in values)


def cases():
    rng = np.random.default_rng(23118)
    out = []
    for op in ("graydilate", "grayerode"):
        for w, h in ((3, 3), (5, 5), (1, 3), (7, 2), (4, 6), (15, 1)):
            out.append(make(f"{op}: flat {w} x {h} against OpenCV", rng, op, file=text(w, h, [0] * (w * h)),
                            judge="opencv", width=53, lines=31))
        for cx, cy in ((1, 1), (4, 2), (2, 5)):
            out.append(make(f"{op}: flat 4 x 5, center {cx} {cy} against OpenCV", rng, op, file=text(4, 5, [0] * 20),
                            center=[cx, cy], judge="opencv"))
        out += [
            make(f"{op}: the default element", rng, op, judge="opencv"),
            make(f"{op}: the default element, one line", rng, op, lines=1, judge="opencv"),
            make(f"{op}: a mask part passes", rng, op, mask=1, judge="opencv"),
            make(f"{op}: centre 10, holes elsewhere", rng, op, file=text(3, 3, [-256] * 4 + [10] + [-256] * 4)),
            make(f"{op}: weighted 5 x 5", rng, op, file=text(5, 5, rng.integers(-40, 40, 25))),
            make(f"{op}: weighted with holes", rng, op,
                 file=text(4, 3, [int(v) if v > -20 else -256 for v in rng.integers(-40, 40, 12)])),
            make(f"{op}: weights past 255", rng, op, file=text(2, 2, [300, -300, 1000, -5])),
            make(f"{op}: holed flat cross", rng, op, file=text(3, 3, [-256, 0, -256, 0, 0, 0, -256, 0, -256])),
            make(f"{op}: bilevel 3 7", rng, op, bilevel=[3, 7], low=0, high=12),
            make(f"{op}: bilevel 3 7, 5 x 1", rng, op, bilevel=[3, 7], low=0, high=12, file=text(5, 1, [0] * 5)),
            make(f"{op}: bilevel clamped -5 300", rng, op, bilevel=[-5, 300]),
            make(f"{op}: window 13 17 254 430 center 2 2", rng, op, width=300, lines=40, window=[13, 17, 254, 430],
                 center=[2, 2]),
            make(f"{op}: a window inside, weighted", rng, op, width=40, lines=30, window=[5, 4, 20, 15],
                 file=text(3, 3, rng.integers(-9, 9, 9))),
            make(f"{op}: a window past the edge", rng, op, window=[30, 15, 30, 30]),
            make(f"{op}: double blanks read as 0", rng, op, file="3 1 5  5"),
            make(f"{op}: an element taller than the image", rng, op, lines=3, file=text(1, 5, [0] * 5), center=[1, 3]),
            make(f"{op}: an element wider than the image", rng, op, width=4, file=text(9, 1, [0] * 9)),
            make(f"{op}: weighted 5 x 5, weights shared, holes and caps", rng, op, width=150, lines=12,
                 file=text(5, 5, [int(v) for v in rng.choice([-256, -7, 0, 3, 260, 300], 25)])),
            # Weights a row's plus a column's: of one sign, of both, capped, on a narrow image.
            make(f"{op}: weighted 5 x 5 cone", rng, op, width=150, lines=12,
                 file=text(5, 5, [a + b for a in (0, 1, 2, 1, 0) for b in (0, 1, 2, 1, 0)])),
            make(f"{op}: weighted 4 x 3 sums, negative", rng, op, width=70, lines=9, center=[4, 1],
                 file=text(4, 3, [-a - b for a in (3, 0, 40) for b in (5, 1, 0, 90)])),
            make(f"{op}: weighted 3 x 3 sums of both signs", rng, op,
                 file=text(3, 3, [a + b for a in (-4, 0, 6) for b in (2, -1, 0)])),
            make(f"{op}: weighted 3 x 2 sums past the cap", rng, op,
                 file=text(3, 2, [a + b for a in (0, 200) for b in (0, 50, 100)])),
            make(f"{op}: weighted 5 x 5 cone on a narrow image", rng, op, width=3, lines=4,
                 file=text(5, 5, [a + b for a in (0, 1, 2, 1, 0) for b in (0, 1, 2, 1, 0)])),
        ]
    return out


def main():
    opcases.write(sys.argv[1], cases())


if __name__ == "__main__":
    main()
