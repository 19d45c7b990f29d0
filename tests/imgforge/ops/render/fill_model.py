#!/usr/bin/env python3
"""NumPy model of fill: a constant painted into a rectangle of an image, or around it.

Usage: fill_model.py CASEFILE   (the test writes the cases; the model adds "out" to each)

Each case gives the image: "bits" (1, 2, 4, 8 or 16), "image", "mask" and "extra" part
counts, "width", "lines", "interleave" (0 scanline, 1 pixel), "bytes" (the line bytes of
each separation, as the engine lays them), "photometry", "bottomup" (1 when the rows are
stored bottom to top), "black" (the colour space's black as values of the depth, or "none"),
"palette" (a colormap's entries, r,g,b,r,g,b,...; absent for others) and fill's arguments:
the lists "colors", "maskvalue", "omegavalues", "separations", "omegaseparations" (absent
when not given), "window" (x, y, w, h) or "fwindow" (thousandths: x, y, w, h), "outside",
and "records" (fractional windows of INFO records, thousandths, four a record). "in" holds
the lines, 16-bit samples little-endian. The rules, from the operation's description:
  - fill values: "colors" entries then the last repeated, else black (for a palette the
    index of the entry nearest to black, ties to the lower index; 0 without a black);
    mask and extra values likewise from their lists, else 0;
  - filled samples: with "separations" the listed ones (1-based over all samples, held
    within 1..total), else every image sample when "colors" was given or neither other list
    was; every mask sample with "maskvalue"; extra samples from "omegaseparations"
    (counted after image and mask) or all; none whose value passes 65535;
  - the window in pixels (fractions: x = fx W rounded with 0.4999 away from zero, width to
    the rounded right edge), clipped, flipped on a bottom-up image; "outside" fills
    everything but it; with records each record's window applies in turn on every line;
  - values are cut to the depth (the low bits).
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def nums(c, key):
    return c.numbers(key) if key in c else None


def unpack(block, bits, count):
    a = np.frombuffer(block, dtype=np.uint8)
    if bits == 8:
        return a[:count].astype(np.int64)
    if bits == 16:
        return a[:2 * count].view("<u2").astype(np.int64)
    per = 8 // bits
    b = np.unpackbits(a)[:count * bits].reshape(count, bits)
    return (b * (1 << np.arange(bits - 1, -1, -1))).sum(axis=1).astype(np.int64)


def pack_into(block, values, bits):
    """Writes values into block (a bytearray), leaving the bits after them as they were."""
    if bits == 8:
        block[:len(values)] = bytes(values.astype(np.uint8))
        return
    if bits == 16:
        block[:2 * len(values)] = values.astype("<u2").tobytes()
        return
    n = len(values) * bits
    old = np.unpackbits(np.frombuffer(bytes(block), dtype=np.uint8))
    new = ((values[:, None] >> np.arange(bits - 1, -1, -1)) & 1).astype(np.uint8).reshape(-1)
    old[:n] = new
    block[:] = np.packbits(old).tobytes()[:len(block)]


def fwin_to_win(w, h, f):
    def edge(v):
        return math.trunc(v + 0.4999) if v >= 0 else math.trunc(v - 0.4999)
    fx, fy, fw, fh = f
    if fw < 0 or fh < 0:
        return None
    x, y = edge(fx * w), edge(fy * h)
    return [x, y, math.trunc(w * (fx + fw) + 0.5) - x, math.trunc(h * (fy + fh) + 0.5) - y]


def crop(w, h, win):
    x, y, ww, hh = win
    x0, y0 = max(x, 0), max(y, 0)
    x1, y1 = min(x + ww, w), min(y + hh, h)
    return [x0, y0, max(x1 - x0, 0), max(y1 - y0, 0)]


def model(c):
    bits, image, masks, extra = c.number("bits"), c.number("image"), c.number("mask"), c.number("extra")
    width, lines, pixel = c.number("width"), c.number("lines"), c.number("interleave") == 1
    total = image + masks + extra
    seps = c.numbers("bytes")
    line_bytes = sum(seps)
    data = c.data["in"]
    # samples[y][x][s]
    samples = np.zeros((lines, width, total), dtype=np.int64)
    for y in range(lines):
        row = data[y * line_bytes:(y + 1) * line_bytes]
        if pixel:
            samples[y] = unpack(row, bits, width * total).reshape(width, total)
        else:
            at = 0
            for s in range(total):
                samples[y, :, s] = unpack(row[at:at + seps[s]], bits, width)
                at += seps[s]
    colors, maskv, omegav = nums(c, "colors"), nums(c, "maskvalue"), nums(c, "omegavalues")
    seplist, oseps = nums(c, "separations"), nums(c, "omegaseparations")
    values = [0] * total
    if colors:
        for s in range(image):
            values[s] = colors[min(s, len(colors) - 1)]
    elif "palette" in c:
        pal = c.numbers("palette")
        entries = [pal[k:k + 3] for k in range(0, len(pal), 3)]
        black = [0, 0, 0]  # the palette's own space is RGB
        dist = [sum((b - e) ** 2 for b, e in zip(black, en)) for en in entries]
        values[0] = dist.index(min(dist))
    elif c.get("black") != "none":
        black = c.numbers("black")
        for s in range(image):
            values[s] = black[s]
    for s in range(masks):
        if maskv:
            values[image + s] = maskv[min(s, len(maskv) - 1)]
    for s in range(extra):
        if omegav:
            values[image + masks + s] = omegav[min(s, len(omegav) - 1)]
    marked = [False] * total
    if seplist is not None:
        for n in seplist:
            marked[min(max(n, 1), total) - 1] = True
    elif colors is not None or (maskv is None and omegav is None):
        for s in range(image):
            marked[s] = True
    if maskv is not None:
        for s in range(masks):
            marked[image + s] = True
    if oseps is not None:
        for n in oseps:
            marked[min(max(image + masks + n, 1), total) - 1] = True
    else:
        for s in range(extra):
            marked[image + masks + s] = True
    for s in range(total):
        if values[s] & 0xFFFFFFFF > 65535:
            marked[s] = False
    cut = (1 << bits) - 1

    def window_of(win):
        win = crop(width, lines, win)
        if c.get("bottomup") == "1":
            win[1] = lines - win[3] - win[1]
        return win

    if "fwindow" in c:
        win = window_of(fwin_to_win(width, lines, [v / 1000 for v in c.numbers("fwindow")]))
    elif "window" in c:
        win = window_of(c.numbers("window"))
    else:
        win = [0, 0, width, lines]
    wins = [win]
    if "records" in c:
        r = c.numbers("records")
        wins = [window_of(fwin_to_win(width, lines, [v / 1000 for v in r[k:k + 4]])) for k in range(0, len(r), 4)] or [win]
    outside = c.get("outside") == "1"
    fill = np.zeros((width,), dtype=bool)
    out = samples.copy()
    for y in range(lines):
        for x, yy, ww, hh in wins:
            inside = yy <= y < yy + hh
            span = np.zeros((width,), dtype=bool)
            if inside:
                span[x:x + ww] = True
                if outside:
                    span = ~span
            elif outside:
                span[:] = True
            for s in range(total):
                if marked[s]:
                    out[y, span, s] = values[s] & cut
    del fill
    result = bytearray(data)
    for y in range(lines):
        row = bytearray(result[y * line_bytes:(y + 1) * line_bytes])
        if pixel:
            pack_into(row, out[y].reshape(-1), bits)
        else:
            at = 0
            for s in range(total):
                part = bytearray(row[at:at + seps[s]])
                pack_into(part, out[y, :, s], bits)
                row[at:at + seps[s]] = part
                at += seps[s]
        result[y * line_bytes:(y + 1) * line_bytes] = row
    return bytes(result)


def main():
    cases = opcases.read(sys.argv[1])
    for c in cases:
        c.data["out"] = model(c)
    opcases.write(sys.argv[1], cases)


if __name__ == "__main__":
    main()
