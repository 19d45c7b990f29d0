#!/usr/bin/env python3
"""NumPy model of ovalframe: the image inside an inner ellipse, a shaded ring of the frame
colour out to an outer ellipse, the background beyond (or, with "retainmask", a mask).

Usage: ovalframe_model.py CASEFILE   (the test writes the cases; the model adds "out")

Each case gives "width", "lines", "image" (1 or 3), "mask" (input masks, 0 or 1), "extra",
"interleave" (0 scanline, 1 pixel), "in" (8-bit lines, planes of width bytes), and the
arguments "fthickness" (thousandths), "thickness", "frcolor", "bgcolor", "retainmask".
The rules, from the operation's description, in 32-bit floats where it says float:
  - outer semi-axes (int)(0.48 H), (int)(0.48 W), inside 0, outside 255; inner
    (int)((0.48 - t) H), (int)((0.48 - t) W), inside 255, outside 0; t at most 0.48; an
    ellipse with a semi-axis of 0 is its outside value throughout;
  - soft edges: f = Y + X - 1 against w = 1/a off the rows of the ellipse, else
    2 sqrt(|q + 1|) / b; s = (1 - f/w) / 2 between;
  - ring shading o = (int)(i * (y * 255 / (H - 1)) / (W - 1)); frame mask
    (65152 - (~outer & ~inner) (255 - o)) // 255; background ~outer, times the input mask;
  - blends ((255 - m) a + m b + 127) // 255.
"""
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "support"))
import opcases  # noqa: E402

f32 = np.float32


def ellipse(a, b, w, h, inside, outside):
    cx, cy = w // 2, h // 2
    if a <= 0 or b <= 0:
        return np.full((h, w), outside, dtype=np.int64)
    i = np.arange(w)
    j = np.arange(h)
    X = (f32(1) * (i - cx).astype(f32) * (i - cx).astype(f32) / f32(b * b)).astype(f32)
    Y = ((j - cy).astype(f32) * (j - cy).astype(f32) / f32(a * a)).astype(f32)
    q = f32((f32(b * b) - f32(a * a)) / f32(a * a))
    out = np.zeros((h, w), dtype=np.int64)
    for y in range(h):
        wd = f32(1) / f32(a) if abs(y - cy) > a else f32(2) * np.sqrt(abs(q + f32(1))).astype(f32) / f32(b)
        f = (Y[y] + X - f32(1)).astype(f32)
        s = ((f32(1) - f / wd) * f32(0.5)).astype(f32)
        soft = ((f32(1) - s) * f32(outside) + s * f32(inside)).astype(f32).astype(np.int64)
        out[y] = np.where(np.abs(f) >= wd, np.where(f < 0, inside, outside), soft)
    return out


def blend(m, a, b):
    return ((255 - m) * a + m * b + 127) // 255


def model(c):
    w, h, image = c.number("width"), c.number("lines"), c.number("image")
    masks, extra, pixel = c.number("mask"), c.number("extra"), c.number("interleave") == 1
    total = image + masks + extra
    raw = np.frombuffer(c.data["in"], dtype=np.uint8).astype(np.int64)
    if pixel:
        px = raw.reshape(h, w, total)
    else:
        px = raw.reshape(h, total, w).transpose(0, 2, 1)
    if "fthickness" in c:
        t = c.number("fthickness") / 1000
    elif "thickness" in c:
        t = c.number("thickness") / w
    else:
        t = 0.02
    t = min(t, 0.48)
    outer = ellipse(int(h * 0.48), int(w * 0.48), w, h, 0, 255)
    inner = ellipse(int((0.48 - t) * h), int((0.48 - t) * w), w, h, 255, 0)
    fr = c.numbers("frcolor") if "frcolor" in c else [40]
    bg = c.numbers("bgcolor") if "bgcolor" in c else [164]
    retain = c.get("retainmask") == "1"
    step = 255.0 / (h - 1 if h > 1 else 1)
    i = np.arange(w)
    outs = []
    for y in range(h):
        end = y * step
        o = np.clip((end * i / (w - 1)).astype(np.int64) if w > 1 else np.zeros(w, dtype=np.int64), 0, 255)
        v = (255 - outer[y]) & (255 - inner[y])
        fm = (65152 - v * (255 - o)) // 255
        back = 255 - outer[y]
        if masks:
            back = (back * px[y, :, image] + 127) // 255
        ii = 255 - inner[y]
        samples = []
        for s in range(image):
            g = blend(ii, px[y, :, s], 255)
            hh = blend(fm, fr[min(s, len(fr) - 1)], g)
            samples.append(hh if retain else blend(back, bg[min(s, len(bg) - 1)], hh))
        if retain:
            samples.append(back)
        for e in range(extra):
            samples.append(px[y, :, image + masks + e])
        row = np.stack(samples, axis=1)
        outs.append(row.reshape(-1) if pixel else row.T.reshape(-1))
    return np.concatenate(outs).astype(np.uint8).tobytes()


def main():
    cases = opcases.read(sys.argv[1])
    for c in cases:
        c.data["out"] = model(c)
    opcases.write(sys.argv[1], cases)


if __name__ == "__main__":
    main()
