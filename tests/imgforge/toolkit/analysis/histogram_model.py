#!/usr/bin/env python3
"""NumPy model of the histogram analysis: per selected part, np.bincount of the samples
inside the window and under the mask part (checked against cv2.calcHist at 8 bits), made
cumulative and normalised as asked, as info entries and as the text form.

Usage: histogram_model.py CASEFILE

Each case gives depths (per part), images and masks (part counts), interleave (0 scanline,
1 pixel), width, lines, orient (0 top-down, 1 bottom-up), and optionally seps, mask, raw,
incremental and window (x,y,w,h). "samples" holds the samples as little-endian int32 in
[line][part][pixel] order (the test packs them into the engine's lines); "out" the entries
(separation, bits, 32-byte style, 2^B counts), "text" the text form.
"""
import os
import sys

import cv2
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402

CORPUS = "/work/shared/corpus"


def crop(x, y, w, h, width, height):
    """The window clipped into the image, a far edge before the near one moved onto it."""
    x0, x1 = min(max(x, 0), width), min(max(x + w, 0), width)
    y0, y1 = min(max(y, 0), height), min(max(y + h, 0), height)
    return x0, y0, max(x1, x0) - x0, max(y1, y0) - y0


def model(c, s):
    depths, images, masks = c["depths"], c["images"], c["masks"]
    lines, width = s.shape[0], s.shape[2]
    pixel = c["interleave"] == 1 and len(depths) > 1
    x, y, w, h = crop(*(c["window"] if "window" in c.fields else (0, 0, width, lines)), width, lines)
    if c.fields.get("orient", 0) == 1:
        y = lines - h - y
    rows = s[y:y + h, :, x:x + w]
    keep = np.ones(rows.shape[0:1] + rows.shape[2:], bool)
    if masks > 0:
        mi = min(max(c.fields.get("mask", 0), 0), masks - 1) + images
        keep = rows[:, mi, :] != 0
    if "seps" in c.fields:
        sel = sorted({min(max(v, 1), images) - 1 for v in c["seps"]})
    else:
        sel = list(range(images))
    big = depths[0] if pixel else max(depths)
    raw, inc = c.fields.get("raw", 0), c.fields.get("incremental", 0)
    style = ("incremental+" if inc else "") + ("raw" if raw else "normalized")
    out, text = bytearray(), ""
    for p in sel:
        bits = depths[0] if pixel else depths[p]
        vals = rows[:, p, :][keep]
        hist = np.bincount(vals, minlength=1 << bits).astype(np.int64)
        if bits == 8:
            img = np.ascontiguousarray(rows[:, p, :], dtype=np.uint8)
            m = None if masks == 0 else np.ascontiguousarray(keep, dtype=np.uint8)
            cv = cv2.calcHist([img], [0], m, [256], [0, 256]).ravel().astype(np.int64) if img.size else np.zeros(256)
            assert (cv == hist).all(), c["name"]
        if inc:
            hist = np.cumsum(hist)
        if not raw:
            top = hist.max()
            if top > 32767:
                hist = np.floor(hist.astype(np.float64) * 32767.0 / float(top)).astype(np.int64)
        full = np.zeros(1 << big, np.int64)
        full[:hist.size] = hist
        out += np.array([p + 1, bits], "<i4").tobytes() + style.encode().ljust(32, b"\0")
        out += full.astype("<i4").tobytes()
        text += "".join(" %d" % v for v in hist) + "\n\n"
    return bytes(out), text.encode()


def case(name, depths, images, width, lines, rng, masks=0, interleave=0, fill=None, **fields):
    s = np.zeros((lines, len(depths), width), np.int64)
    for k, d in enumerate(depths):
        s[:, k, :] = rng.integers(0, 1 << d, size=(lines, width))
    for k in range(images, images + masks):
        s[:, k, :] = rng.integers(0, 2, size=(lines, width)) * ((1 << depths[k]) - 1)
    if fill is not None:
        fill(s)
    return opcases.Case(name=name, depths=depths, images=images, masks=masks, interleave=interleave, **fields), s


def corpus_case(file, rng):
    path = os.path.join(CORPUS, file)
    if not os.path.exists(path):
        return None
    img = cv2.imread(path, cv2.IMREAD_UNCHANGED)
    img = img[:300, :400]  # a band of the page keeps the case small
    if img.ndim == 2:
        s = img[:, None, :].astype(np.int64)
        depths = [8]
    else:
        s = img[:, :, ::-1].transpose(0, 2, 1).astype(np.int64)
        depths = [8, 8, 8]
    return opcases.Case(name="corpus " + file, depths=depths, images=len(depths), masks=0, interleave=0,
                        window=[13, 21, 350, 250]), s


def cases():
    rng = np.random.default_rng(126)
    out = []
    for bits in range(1, 17):
        out.append(case("grey %d bits" % bits, [bits], 1, 13, 9, rng, raw=1))
    out.append(case("planar 8 + 16 bits", [8, 16], 2, 11, 5, rng, raw=1))
    out.append(case("pixel 8-bit RGB + mask", [8, 8, 8, 8], 3, 17, 6, rng, masks=1, interleave=1))
    out.append(case("pixel 12-bit pair", [12, 12], 2, 9, 4, rng, interleave=1, raw=1))
    out.append(case("pixel 4-bit RGB + mask", [4, 4, 4, 4], 3, 9, 5, rng, masks=1, interleave=1, raw=1))
    out.append(case("planar RGB, two masks, mask 5", [8, 8, 8, 8, 1], 3, 15, 7, rng, masks=2, mask=5))
    out.append(case("planar 16-bit + 8-bit mask", [16, 8], 1, 10, 4, rng, masks=1, raw=1))
    out.append(case("seps 0", [8, 8, 8], 3, 8, 3, rng, seps=[0]))
    out.append(case("seps 1", [8, 8, 8], 3, 8, 3, rng, seps=[1]))
    out.append(case("seps 9", [8, 8, 8], 3, 8, 3, rng, seps=[9]))
    out.append(case("seps 2 2", [8, 8, 8], 3, 8, 3, rng, seps=[2, 2]))
    out.append(case("seps 3 1", [8, 8, 8], 3, 8, 3, rng, seps=[3, 1]))
    out.append(case("incremental", [8], 1, 40, 30, rng, incremental=1))
    out.append(case("incremental raw", [6], 1, 40, 30, rng, incremental=1, raw=1))
    out.append(case("incremental over 32767", [8], 1, 300, 120, rng, incremental=1))

    def seven(s):
        s[:, 0, :] = 7
        s[0, 0, :3] = 100
    out.append(case("largest 32767 kept", [8], 1, 32770, 1, rng, fill=seven))
    out.append(case("largest 65534 halved", [8], 1, 32770, 2, rng, fill=seven))
    out.append(case("window", [8, 8], 2, 30, 20, rng, window=[5, 3, 12, 9]))
    out.append(case("window past the edges", [8], 1, 30, 20, rng, window=[-4, 15, 12, 9]))
    out.append(case("bottom-up window", [8], 1, 12, 30, rng, orient=1, window=[0, 0, 12, 10]))
    out.append(case("bottom-up window inside", [8], 1, 12, 30, rng, orient=1, window=[2, 4, 5, 7]))
    out.append(case("empty window", [8], 1, 20, 20, rng, window=[100, 100, 5, 5]))
    for f in ("lucasta.047.jpg", "1555.007.jpg", "w91frag.jpg"):
        c = corpus_case(f, rng)
        if c is not None:
            out.append(c)
    return out


def main():
    made = []
    for c, s in cases():
        o, t = model(c, s)
        c["width"], c["lines"] = s.shape[2], s.shape[0]
        c.data["samples"] = s.astype("<i4").tobytes()
        c.data["out"] = o
        c.data["text"] = t
        made.append(c)
    opcases.write(sys.argv[1], made)


if __name__ == "__main__":
    main()
