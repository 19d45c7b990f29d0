#!/usr/bin/env python3
"""NumPy model of colorize on rgbLinear images, and of color2bw's result step.

Usage: colorize_model.py CASES ANSWERS

A colorize case ("op" colorize) gives "width", "lines", "mask" (8-bit mask parts after the
three image parts), "interleave" (scanline or pixel), the arguments as given ("bg", "fg":
lists of ints; "window": x, y, width, height; "outside"; "bottomup" when the header says
the lines are stored bottom-up), block "in" (the image as the engine lays its lines out)
and block "lum" (the luminance of every pixel, width x lines bytes, as cspace to grayLinear
gives it). The answer's block "out" is the tinted image: the colour of level g is, per
channel, the integer part of background + g * (1/255) * (foreground - background) + 0.5
(an rgbLinear image needs no conversion of the ramp), tinted inside the window, or outside
it with "outside"; the rest, and mask samples, unchanged.

A color2bw case ("op" color2bw) gives "width", "lines", "gain", "break1", "break2", block
"lab" (the lightness-space image, three planes a line) and block "diff" (the difference
image, three planes a line); block "out" is the lightness plane moved by the colour
difference, the weight falling from 1 below break1 to 0 at break2.
"""
import math
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[4] / "tests" / "support"))
import opcases  # noqa: E402


def colour(given, default):
    if not given:
        return [default] * 3
    return [min(max(given[min(k, len(given) - 1)], 0), 255) for k in range(3)]


def colorize(c):
    W, H, masks = c.number("width"), c.number("lines"), c.number("mask")
    parts = 3 + masks
    raw = np.frombuffer(c.data["in"], dtype=np.uint8)
    if c["interleave"] == "pixel":
        img = raw.reshape(H, W, parts).transpose(0, 2, 1).copy()
    else:
        img = raw.reshape(H, parts, W).copy()
    lum = np.frombuffer(c.data["lum"], dtype=np.uint8).reshape(H, W)
    bg = colour(c.numbers("bg") if "bg" in c else [], 0)
    fg = colour(c.numbers("fg") if "fg" in c else [], 255)
    ramp = np.zeros((256, 3), dtype=np.uint8)
    for g in range(256):
        for k in range(3):
            b, f = float(bg[k]), float(fg[k])
            ramp[g, k] = int(math.trunc(b + g * (1 / 255) * (f - b) + 0.5))
    x, y, w, h = c.numbers("window") if "window" in c else (0, 0, W, H)
    x0, y0, x1, y1 = max(x, 0), max(y, 0), min(x + w, W), min(y + h, H)
    if x1 <= x0 or y1 <= y0:
        x0 = y0 = x1 = y1 = 0
    if int(c.get("bottomup", 0)) and y1 > y0:
        y0, y1 = H - y1, H - y0
    inside = np.zeros((H, W), dtype=bool)
    inside[y0:y1, x0:x1] = True
    tinted = ~inside if int(c.get("outside", 0)) else inside
    out = img.copy()
    for k in range(3):
        out[:, k, :] = np.where(tinted, ramp[lum, k], img[:, k, :])
    if c["interleave"] == "pixel":
        return out.transpose(0, 2, 1).tobytes()
    return out.tobytes()


def color2bw(c):
    W, H = c.number("width"), c.number("lines")
    gain, b1, b2 = float(c["gain"]), c.number("break1"), c.number("break2")
    lab = np.frombuffer(c.data["lab"], dtype=np.uint8).reshape(H, 3, W).astype(np.int64)
    diff = np.frombuffer(c.data["diff"], dtype=np.uint8).reshape(H, 3, W).astype(np.int64)
    dl, da, db = diff[:, 0, :], diff[:, 1, :], diff[:, 2, :]
    a = np.abs(dl - 128)
    with np.errstate(divide="ignore", invalid="ignore"):
        between = 1.0 - (a - b1) / float(b2 - b1) if b2 != b1 else np.zeros(a.shape)
    w = np.where(a < b1, 1.0, np.where(a >= b2, 0.0, between))
    s = np.where(dl > 128, w * gain, -w * gain)
    moved = np.trunc(s * (np.abs(da - 128) + np.abs(db - 128)))
    return np.clip(lab[:, 0, :] + moved, 0, 255).astype(np.uint8).tobytes()


def main():
    cases = opcases.read(sys.argv[1])
    for c in cases:
        c.data["out"] = colorize(c) if c["op"] == "colorize" else color2bw(c)
    opcases.write(sys.argv[2], cases)


if __name__ == "__main__":
    main()
