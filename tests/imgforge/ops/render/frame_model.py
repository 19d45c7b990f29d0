#!/usr/bin/env python3
"""NumPy model of frame: a band, flat or ramped ("portal"), on the edge of a rectangle of
the image, inside it or around it, with margins that enlarge the image.

Usage: frame_model.py CASEFILE   (the test writes the cases; the model adds "out" to each)

Each case gives the image as fill_model.py's cases do ("bits", "image", "mask", "extra",
"width", "lines", "interleave", "bytes", "bottomup", "in") plus "outbytes" (the output's
line bytes per separation) and frame's arguments: "thick" (1 or 4 values: left, right,
top, bottom), "window" (x, y, w, h), "outside", "matte" (w, h), "place" (0-8: upper,
center, lower rows of left, center, right), "value", "portal" (the text), "invert"
(words), "lowcolor" and "highcolor". The rules, from the operation's description:
  - frame values: "value" entries, else white (2^b - 1); masks 2^b - 1, extras 0;
  - bottom-up images exchange top and bottom thickness and the upper and lower flags;
  - outside bands that leave the image grow that side's margin and are cut;
  - ramps t = i/(n-1) (linear) or (2i/(n-1) - 1)^2 (parabolic), 0 for n = 1, reversed
    1 - t; the right line's linear ramp runs the other way; corners split on diagonals;
  - every span is copied from the start of its line; band rows past a table read its last.
"""
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "support"))
sys.path.insert(0, HERE)
import opcases  # noqa: E402
from fill_model import pack_into, unpack  # noqa: E402


def nums(c, key):
    return c.numbers(key) if key in c else None


def read_samples(data, seps, bits, width, lines, total, pixel):
    line_bytes = sum(seps)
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
    return samples


def write_samples(out, seps, bits, pixel, base=None):
    """The rows packed; pad bits from base (rows of the same layout), else 0."""
    rows = []
    n = sum(seps)
    for y in range(out.shape[0]):
        row = bytearray(n) if base is None else bytearray(base[y * n:(y + 1) * n])
        if pixel:
            pack_into(row, out[y].reshape(-1), bits)
        else:
            at = 0
            for s in range(out.shape[2]):
                part = bytearray(row[at:at + seps[s]])
                pack_into(part, out[y, :, s], bits)
                row[at:at + seps[s]] = part
                at += seps[s]
        rows.append(bytes(row))
    return b"".join(rows)


def ramp(n, i, reversed_, parabolic):
    t = 0.0
    if n > 1:
        t = i / (n - 1)
        if parabolic:
            t = (2 * t - 1) ** 2
    return 1 - t if reversed_ else t


def model(c):
    bits, image, masks, extra = c.number("bits"), c.number("image"), c.number("mask"), c.number("extra")
    width, lines, pixel = c.number("width"), c.number("lines"), c.number("interleave") == 1
    total = image + masks + extra
    img = read_samples(c.data["in"], c.numbers("bytes"), bits, width, lines, total, pixel)
    bottomup = c.get("bottomup") == "1"
    top = bottom = left = right = 0
    rx = ry = rw = rh = tb = bb = lw = rbw = 0
    value = nums(c, "value")
    values = [0] * total
    for s in range(image):
        values[s] = value[min(s, len(value) - 1)] if value else (1 << bits) - 1
    for s in range(image, image + masks):
        values[s] = (1 << bits) - 1
    place = c.number("place") if "place" in c else -1
    if bottomup and place >= 0 and place // 3 != 1:
        place = (2 - place // 3) * 3 + place % 3
    win = nums(c, "window") or [0, 0, width, lines]
    x0, y0 = max(win[0], 0), max(win[1], 0)
    win = [x0, y0, max(min(win[0] + win[2], width) - x0, 0), max(min(win[1] + win[3], lines) - y0, 0)]
    if bottomup:
        win[1] = lines - win[3] - win[1]
    matte = nums(c, "matte")
    if matte:
        top = (matte[1] - lines) // 2
        bottom = matte[1] - lines - top
        left = (matte[0] - width) // 2
        right = matte[0] - width - left
    thick = [4, 4, 4, 4]
    if not matte or "window" in c:
        t = nums(c, "thick")
        if t:
            thick = [t[min(k, len(t) - 1)] for k in range(4)]
        if bottomup:
            thick[2], thick[3] = thick[3], thick[2]
        L, R, T, B = thick
        x, y, w, h = win
        if c.get("outside") != "1":
            rx, ry, rw, rh, tb, bb, lw, rbw = x, y, w, h, T, B, L, R
        else:
            top = max(top, T - y)
            ry = max(y - T, 0)
            tb = T - (T - y if y < T else 0)
            left = max(left, L - x)
            rx = max(x - L, 0)
            lw = min(L, x)
            below = y + h + B - lines
            bottom = max(bottom, below)
            rh = lines - ry if below > 0 else y + h + B - ry
            bb = B - below if below > 0 else B
            beyond = x + w + R - width
            right = max(right, beyond)
            rw = width - rx if beyond > 0 else x + w + R - rx
            rbw = R - beyond if beyond > 0 else R
    if place >= 0:
        if place // 3 == 0:
            bottom, top = bottom + top, 0
        if place // 3 == 2:
            top, bottom = top + bottom, 0
        if place % 3 == 0:
            right, left = right + left, 0
        if place % 3 == 2:
            left, right = left + right, 0
    ow, oh = left + width + right, top + lines + bottom
    if matte:
        thick = [left, right, top, bottom]
        rw = width
    L, R, T, B = thick

    frame_line = np.tile(np.array(values, dtype=np.int64), (ow, 1))
    if "portal" in c:
        p = c.get("portal")
        parabolic = "parabolic".startswith(p)
        inv = [False] * 4
        for word in c.get("invert").split(",") if "invert" in c else []:
            for k, side in enumerate(["left", "right", "top", "bottom", "all"]):
                if word and side.startswith(word):
                    if k == 4:
                        inv = [True] * 4
                    else:
                        inv[k] = True
        low, high = nums(c, "lowcolor") or [0], nums(c, "highcolor") or [255]
        lo = [low[min(k, len(low) - 1)] for k in range(total)]
        hi = [high[min(k, len(high) - 1)] for k in range(total)]

        def colour(t):
            return [int(t * (hi[k] - lo[k]) + lo[k]) for k in range(total)]

        left_line = np.zeros((ow, total), dtype=np.int64)
        right_line = np.zeros((ow, total), dtype=np.int64)
        for i in range(min(L, ow)):
            left_line[i] = colour(ramp(L, i, inv[0], parabolic))
        for i in range(min(R, ow)):
            right_line[i] = colour(ramp(R, i, inv[1] if parabolic else not inv[1], parabolic))
        W = min(rw + left + right, ow)

        def band(n, rev):
            rows = []
            for j in range(n):
                row = np.zeros((ow, total), dtype=np.int64)
                for X in range(W):
                    if X * n < j * L:
                        row[X] = left_line[X]
                    elif X * n < W * n - j * R:
                        row[X] = colour(ramp(n, j, rev, parabolic))
                    else:
                        row[X] = right_line[X - (W - R)]
                rows.append(row)
            return rows

        top_band, bottom_band = band(T, inv[2]), band(B, inv[3])
    else:
        left_line = right_line = frame_line
        top_band, bottom_band = [frame_line] * T, [frame_line] * B

    def row_of(table, k):
        if not table:
            return frame_line
        return table[min(max(k, 0), len(table) - 1)]

    cut = (1 << bits) - 1
    out = np.zeros((oh, ow, total), dtype=np.int64)

    def put(line, at, src, n):
        n = min(n, ow - at)
        if n > 0 and at >= 0:
            line[at:at + n] = src[:n]

    for o in range(oh):
        line = out[o]
        if o < top:
            line[:] = row_of(top_band, o)
            continue
        if o >= top + lines:
            line[:] = row_of(bottom_band, oh - o - 1)
            continue
        e = o - top
        put(line, 0, left_line, left)
        line[left:left + width] = img[e]
        xx = left + rx
        if ry <= e < ry + tb:
            put(line, xx, row_of(top_band, o - ry), rw)
        elif ry + rh - bb <= e < ry + rh:
            put(line, xx, row_of(bottom_band, ry + rh - o - 1), rw)
        elif ry <= e < ry + rh:
            put(line, xx, left_line, lw)
            put(line, xx + rw - rbw, right_line, rbw)
        put(line, left + width, right_line, right)
    return write_samples(out & cut, c.numbers("outbytes"), bits, pixel)


def main():
    cases = opcases.read(sys.argv[1])
    for c in cases:
        c.data["out"] = model(c)
    opcases.write(sys.argv[1], cases)


if __name__ == "__main__":
    main()
