#!/usr/bin/env python3
"""NumPy model of keycolor: pixels whose brightness, chroma and hue lie in given ranges get
a new hue and chroma (absolute, or rotated and scaled with "relative") and a brightness
offset, inside a window; mask parts pass unchanged.

Usage: keycolor_model.py CASEFILE

Each case gives "width", "lines", "mask" (8-bit mask parts), the arguments as given
("hue", "min_hue", ... as texts of doubles; "relative"; "window" x, y, width, height),
"in" the scanline-interleaved 8-bit lines (R, G, B planes, then the masks) and "out" what
keycolor makes of them. The pixel arithmetic is done in double precision with the C
library's functions (math), pixel by pixel.
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402

DEFAULTS = dict(hue=0.0, min_hue=-180.0, max_hue=180.0, chroma=0.0, min_chroma=0.0, max_chroma=142.0,
                brightness=0.0, min_brightness=0.0, max_brightness=255.0)


def back(v):
    return int(min(max(math.trunc(v + 0.5), 0), 255))


def key(r, g, b, a, relative):
    R, G, B = float(r), float(g), float(b)
    Y = 0.253 * R + 0.684 * G + 0.063 * B
    x = (R - G) / 2
    y = (R + G) / 4 - B / 2
    C = math.sqrt(x * x + y * y)
    if not (a["min_brightness"] <= Y <= a["max_brightness"] and a["min_chroma"] <= C <= a["max_chroma"]):
        return r, g, b
    H = math.atan2(y, x) * 57.29577951308232
    if not ((a["min_hue"] == -180 and a["max_hue"] == 180) or C == 0):
        if not any(a["min_hue"] <= h <= a["max_hue"] for h in (H, H + 360, H - 360)):
            return r, g, b
    h = (H + a["hue"] if relative else a["hue"]) * 0.017453292519943295
    c = C * a["chroma"] if relative else a["chroma"]
    Yn = Y + a["brightness"]
    ca, d = c * math.cos(h), c * math.sin(h)
    return back(Yn + 1.432 * ca + 0.125 * d), back(Yn - 0.568 * ca + 0.125 * d), back(Yn + 0.432 * ca - 1.875 * d)


def model(planes, args, relative, window):
    lines, width = planes[0].shape
    a = dict(DEFAULTS, **args)
    x0, y0, w, h = window if window else (0, 0, width, lines)
    out = [p.copy() for p in planes]
    for row in range(max(y0, 0), min(y0 + h, lines)):
        for col in range(max(x0, 0), min(x0 + w, width)):
            out[0][row, col], out[1][row, col], out[2][row, col] = key(
                planes[0][row, col], planes[1][row, col], planes[2][row, col], a, relative)
    return out


def lay_out(planes):
    return b"".join(p[r].astype("u1").tobytes() for r in range(planes[0].shape[0]) for p in planes)


def main():
    rng = np.random.default_rng(113)
    cases = []

    def add(name, relative=False, window=None, mask=0, width=29, lines=6, planes=None, **args):
        if planes is None:
            planes = [rng.integers(0, 256, size=(lines, width)) for _ in range(3)]
        lines, width = planes[0].shape
        masks = [rng.integers(0, 256, size=(lines, width)) for _ in range(mask)]
        out = model(planes, args, relative, window)
        c = opcases.Case(name=name, width=width, lines=lines, mask=mask, relative=int(relative),
                         args=",".join(f"{k}={v!r}" for k, v in args.items()))
        if window:
            c["window"] = list(window)
        c.data["in"] = lay_out(list(planes) + masks)
        c.data["out"] = lay_out(out + masks)
        cases.append(c)

    # Colours all round the hue circle at every chroma, and the pure primaries.
    wheel = [np.array([[int(127 + 127 * math.cos(t + k * 2.0944)) for t in np.linspace(-math.pi, math.pi, 37)]
                       for _ in range(3)]) for k in range(3)]
    wheel[0][1] //= 2
    wheel[1][2] = 255 - wheel[1][2]
    prim = [np.array([[255, 0, 0, 255, 255, 0, 128, 0]]), np.array([[0, 255, 0, 255, 0, 255, 128, 0]]),
            np.array([[0, 0, 255, 0, 255, 255, 128, 0]])]
    add("defaults", planes=wheel)
    add("defaults, random", mask=1)
    add("defaults, primaries", planes=prim)
    add("relative, chroma 1, hue 0", relative=True, planes=wheel, chroma=1.0, max_chroma=1000.0)
    add("relative, hue 180", relative=True, planes=wheel, hue=180.0, chroma=1.0, max_chroma=1000.0)
    add("hues 170 to 190", planes=wheel, min_hue=170.0, max_hue=190.0, hue=30.0, chroma=40.0, max_chroma=1000.0)
    add("hues 170 to -170", planes=wheel, min_hue=170.0, max_hue=-170.0, chroma=40.0, max_chroma=1000.0)
    add("brightness range and offset", min_brightness=60.0, max_brightness=200.0, brightness=-20.5, hue=-90.0,
        chroma=25.0)
    add("relative, scaled chroma, window", relative=True, window=[3, 1, 20, 3], hue=45.0, chroma=1.7,
        max_chroma=1000.0, mask=2)
    add("zero-width window", window=[5, 0, 0, 6])
    opcases.write(sys.argv[1], cases)


if __name__ == "__main__":
    main()
