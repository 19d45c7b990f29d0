#!/usr/bin/env python3
"""NumPy model of the pattern generator, judging TIFF files that the chain runner wrote.

Usage: pattern_model.py CASES

Each case of CASES (tests/support/opcases.py) gives "judge", "file" (a TIFF written by
"pattern ARGS : writetif"), "args" and, for "crc", "crc":
  judge "image"   FILE must hold the model's samples for ARGS
  judge "random"  every sample lies from the smaller bound up to, not including, the
                  larger one, and not all are alike
  judge "crc"     the image checksum of the engine's self-tests (16 bits, with the byte sum
                  folded in at the end) over FILE's lines, laid out as the engine lays
                  them, is "crc"; and FILE holds the model's samples
ARGS are pattern's own options ("-wedge 0 255 255 0 -dimensions 512 512"). The model is
written from the rules of the kinds, value by value:
  - a kind of k values per sample reads its list as k groups (the first value of every
    sample, then the second ...); the sample count is the colour space's, else the list's
    n / k (at least 1); later samples repeat the last; the depth is "-bits", else 8 when
    every value needs at most 8 bits, else 16;
  - "-mask v" adds one sample of v after them;
  - constant v; wedge: corners ul ur ll lr, rows from ul + (ll - ul) / (H - 1) y, pixels
    (int)(start + 0.5 + i (end - start) / (W - 1)); gaussian a + 0.5 + (b - a) gx gy with
    gx = exp(-(i - cx)^2 / (2 rx^2)); ellipse in single-precision floats; rect cells
    numbered by the step from 0 across the line and on into the next band, 2-pixel border
    lines; grid cell and line values; lines in geometric, "-equal" and "-static" modes;
    softedge ramps over "-thick" pixels, every span cut to the line; ascii tiles repeated.
Prints every disagreement; exit status 1 when there is one.
"""
import math
import sys
from pathlib import Path

import numpy as np
import tifffile

sys.path.insert(0, str(Path(__file__).resolve().parents[4] / "tests" / "support"))
import opcases  # noqa: E402

KINDS = ["constant", "random", "gaussian", "ellipse", "wedge", "rect", "grid", "lines", "ascii", "softedge"]
PER = {"constant": 1, "random": 2, "gaussian": 2, "ellipse": 2, "wedge": 4, "rect": 2, "grid": 2, "lines": 2,
       "softedge": 2, "ascii": 0}
DEFAULTS = {"constant": [0], "random": [0, 255], "gaussian": [0, 255], "ellipse": [0, 255], "wedge": [0, 255, 0, 255],
            "rect": [0, 255], "grid": [0, 255], "lines": [0, 255], "softedge": [0, 255], "ascii": [0]}
PARTS = {"gray": 1, "grey": 1, "rgb": 3, "cmyk": 4}


def parse(text):
    opts, key = {}, None
    for tok in text.split():
        if tok.startswith("-") and tok[1:2].isalpha():
            key = tok[1:]
            opts[key] = []
        else:
            opts[key].append(tok)
    return opts


def ints(opts, key, default=None):
    return [int(v) for v in opts[key]] if key in opts else default


def c_int(x):
    """C's conversion of a double to int: toward zero."""
    return int(math.trunc(x))


def model(text):
    o = parse(text)
    w, h = ints(o, "dimensions") or ints(o, "size") or [512, 512]
    kind = next(k for k in KINDS if k in o)
    per = PER[kind]
    if kind == "softedge":
        lst = ints(o, kind)
        listed = len(lst) // 2
        vals = [lst[2 * j:2 * j + 2] for j in range(listed)]
    elif kind == "ascii":
        listed, vals = 0, []
    else:
        lst = ints(o, kind)
        listed = len(lst) // per
        vals = [[lst[j * listed + s] for j in range(per)] for s in range(listed)]
    space = o.get("space", [None])[0]
    samples = PARTS.get(space.lower()[:4].rstrip("l"), None) if space else None
    samples = samples or max(listed, 1)
    values = [vals[min(s, listed - 1)] if listed else DEFAULTS[kind] for s in range(samples)]
    tile = None
    if kind == "ascii":
        nums = [int(t) for t in open(o["ascii"][0]).read().split()]
        cols, rows = nums[0], nums[1]
        tile = np.array(nums[2:2 + cols * rows], dtype=np.int64).reshape(rows, cols)
    if "bits" in o:
        bits = [int(o["bits"][min(s, len(o["bits"]) - 1)]) for s in range(samples)]
    else:
        largest = max([v for vs in values for v in vs] + ([int(tile.max())] if tile is not None else []))
        bits = [8 if largest.bit_length() <= 8 else 16] * samples
    tops = [(1 << b) - 1 for b in bits]
    out = np.zeros((h, w, samples), dtype=np.int64)
    cx, cy = ints(o, "center", [w // 2, h // 2])
    rx, ry = ints(o, "radius", [w // 3, h // 3])
    rx, ry = max(rx, 1), max(ry, 1)
    bw, bh = ints(o, "box", [64, 64])
    dw, dh = ints(o, "border", [2, 2])
    for s in range(samples):
        v, top = values[s], tops[s]
        plane = out[:, :, s]
        if kind == "constant":
            plane[:] = v[0]
        elif kind == "wedge":
            for y in range(h):
                rows = h - 1 if h > 1 else 1
                start = v[0] + (v[2] - v[0]) / rows * y
                end = v[1] + (v[3] - v[1]) / rows * y
                for i in range(w):
                    x = start + 0.5 + (i * (end - start) / (w - 1) if w > 1 else 0)
                    plane[y, i] = min(max(c_int(x), 0), top) if x > 0 else 0
        elif kind == "gaussian":
            # The C library's exp2, as the generator calls it.
            gx = np.array([math.exp2(-((i - cx) ** 2) / (2.0 * rx * rx) * 1.4426950408889634) for i in range(w)])
            gy = np.array([math.exp2(-((j - cy) ** 2) / (2.0 * ry * ry) * 1.4426950408889634) for j in range(h)])
            a, b = v
            vv = a + 0.5 + (b - a) * gy[:, None] * gx[None, :]
            plane[:] = np.clip(np.trunc(vv), 0, top)
        elif kind == "ellipse":
            ex = ((np.arange(w) - cx).astype(np.float64) ** 2 / (rx * rx)).astype(np.float32)
            ey = ((np.arange(h) - cy).astype(np.float64) ** 2 / (ry * ry)).astype(np.float32)
            q = np.float32((rx * rx - ry * ry) / (ry * ry))
            inside, outside = v
            for y in range(h):
                if abs(y - cy) > ry:
                    e = np.float32(1) / np.float32(ry)
                else:
                    e = np.float32(2) * np.sqrt(np.abs(q + np.float32(1))) / np.float32(rx)
                f = (ey[y] - np.float32(1)) + ex
                t = (np.float32(1) - f / e).astype(np.float64) * 0.5
                soft = np.trunc((1 - t) * outside + t * inside)
                plane[y] = np.where(np.abs(f) >= e, np.where(f < 0, inside, outside), soft)
        elif kind == "rect":
            step, border = v
            ih, iw = max(bh - dh, 0), max(bw - dw, 0)
            period_y, period_x = max(dh + ih, 1), max(dw + iw, 1)
            band = 0
            for y in range(h):
                at = y % period_y
                if at < dh:
                    plane[y] = border
                    continue
                colour = band
                for i in range(w):
                    xx = i % period_x
                    plane[y, i] = border if xx < dw else colour
                    if xx == period_x - 1:
                        colour += step
                        if colour > top:
                            colour -= top + 1
                if at == period_y - 1:
                    band = colour
        elif kind == "grid":
            cell, line = v
            yy = (np.arange(h) % max(dh + bh, 1)) < dh
            xx = (np.arange(w) % max(dw + bw, 1)) < dw
            plane[:] = np.where(yy[:, None] | xx[None, :], line, cell)
        elif kind == "lines":
            c, d = ints(o, "period")
            which = lines(w, c, d, "equal" in o, "static" in o)
            plane[:] = np.where(np.array(which)[None, :] == 0, v[0], v[1])
        elif kind == "softedge":
            lo, hi = v
            t = int(o["thick"][0]) if "thick" in o else 50
            step = (hi - lo) / (t - 1 if t > 1 else 1)
            for y in range(h):
                level = hi
                if y < t:
                    level = lo + step * y
                elif y > h - t:
                    level = lo + step * (h - y - 1)
                row = plane[y]

                def ramp(frm, a, b):
                    for i in range(t):
                        x = frm + i
                        if 0 <= x < w:
                            r = a + 0.5 + (i * (b - a) / (t - 1) if t > 1 else 0)
                            row[x] = min(max(c_int(r), 0), top) if r > 0 else 0

                ramp(0, lo, level)
                for x in range(max(t, 0), w - t):
                    row[x] = min(max(c_int(level + 0.5), 0), top)
                ramp(w - t, level, lo)
        elif kind == "ascii":
            rows, cols = tile.shape
            for y in range(h):
                plane[y] = np.resize(tile[y % rows], w)
    if "mask" in o:
        # One mask sample of the constant value, after the image samples.
        out = np.concatenate([out, np.full((h, w, 1), int(o["mask"][0]), dtype=np.int64)], axis=2)
    return out, bits


def lines(w, c, d, equal, static):
    which = [1] * w
    t = 1.0 - (c - d) / w
    mode = "equal" if equal else "static" if static else "geometric"
    if t == 1.0:
        mode, n = "static", math.floor(w / d + 0.5)
    else:
        n = math.floor(abs(math.log(d / c) / math.log(abs(t))) + 0.5)
    n = min(n, 2 * w + 2)
    x = 0

    def lay(width, v):
        nonlocal x
        for _ in range(width):
            if x >= w:
                return
            which[x] = v
            x += 1

    if mode == "static":
        while x < w:
            lay(c, 0)
            lay(d, 1)
    elif mode == "equal":
        s, f = c, 2 * c
        step = 1 if d > c else -1 if d < c else 0
        for _ in range(n):
            if x >= w:
                break
            repeats = (w // n) // f if f > 0 else 0
            for _ in range(repeats):
                lay(s, 0)
                lay(s, 1)
            if s != d:
                s += step
            f += 2 * step
    else:
        def width(j):
            return c if j < 2 else math.floor(c * abs(t) ** (j - 1) + 0.5)
        k = 0
        while k < n and x < w:
            lay(width(k), 0)
            if k + 1 < n:
                lay(width(k + 1), 1)
            k += 2
    return which


def read_tiff(path, h, w, samples):
    a = tifffile.imread(path).astype(np.int64)
    if a.ndim == 2:
        a = a[:, :, None]
    elif a.shape[0] == samples and a.shape[1:] == (h, w) and a.shape != (h, w, samples):
        a = np.moveaxis(a, 0, -1)
    return a


def crc_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
        table.append(c)
    return table


TABLE = crc_table()


def engine_crc(data):
    c = s = 0
    for b in data:
        c = ((c << 8) & 0xFFFF) ^ TABLE[(c >> 8) ^ b]
        s = (s + b) % (1 << 28)
    for b in s.to_bytes(4, "little"):
        c = ((c << 8) & 0xFFFF) ^ TABLE[(c >> 8) ^ b]
    return c


def main():
    failures = 0
    for case in opcases.read(sys.argv[1]):
        what, path, text = case["judge"], case["file"], case["args"]
        want, bits = model(text)
        h, w, samples = want.shape
        got = read_tiff(path, h, w, samples)
        if what == "random":
            lo_hi = [int(v) for v in parse(text)["random"]]
            lo, hi = min(lo_hi), max(lo_hi)
            if got.shape != want.shape or got.min() < lo or got.max() >= max(hi, lo + 1) or got.min() == got.max():
                print(f"{text}: random values {got.min()}..{got.max()} outside {lo}..{hi - 1} or all alike")
                failures += 1
            continue
        if got.shape != want.shape:
            print(f"{text}: shape {got.shape}, the model's {want.shape}")
            failures += 1
            continue
        if what == "crc":
            # The engine's lines: each sample's part after the other, a byte a sample.
            data = bytearray()
            for y in range(h):
                for s in range(samples):
                    data += bytes(got[y, :, s].astype(np.uint8))
            crc = engine_crc(data)
            if crc != case.number("crc"):
                print(f"{text}: checksum {crc}, the self-test's {case['crc']}")
                failures += 1
        diff = np.argwhere(got != want)
        if len(diff):
            y, x, s = diff[0]
            print(f"{text}: {len(diff)} samples differ, first at row {y} pixel {x} sample {s}: "
                  f"{got[y, x, s]}, the model's {want[y, x, s]}")
            failures += 1
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
