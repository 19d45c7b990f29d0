#!/usr/bin/env python3
"""NumPy model of a thumbnail of an 8-bit grey image, run by thumbnail_test.cpp.

Usage: thumbnail_model.py <cases in> <cases out>. Each case (tests/support/opcases.py)
gives width, height, box (width, height), level (size or quality), pad (a value, or -1 for
none) and block "in". Written back with out_w, out_h and block "out".

The chain of the thumbnail's description: block means by (W / bw, H / bh) limited to
1 .. 256, then the sampling (nnscale_model) or two-tap interpolation (tapscale_model) to the
picture that keeps the aspect ratio, then, with a pad value, the picture centred in the box
(an odd difference leaves the extra row or column on the right or bottom).
"""
import math

import numpy as np

import nnscale_model
import opcases
import reduce_model
import tapscale_model


def model(c):
    W, H = c.number("width"), c.number("height")
    bw, bh = c.numbers("box")
    level, pad = c["level"], c.number("pad")
    cx, cy = min(max(W // bw, 1), 256), min(max(H // bh, 1), 256)
    rows, w, h = c.data["in"], W, H
    if cx == 1 or cy == 1:
        size, a, b = "window", bw, bh
    else:
        r = opcases.Case(bits=8, parts=[1, 0, 0], width=W, height=H, in_bpl=W, by=[cx, cy], mode=0,
                         data={"in": rows})
        reduce_model.model(r)
        rows, w, h = r.data["out"], r.number("out_w"), r.number("out_h")
        R = H / W
        if bw >= bh / R:
            size, a, b = "awindow", math.trunc(bh / R + 0.5), bh
        else:
            size, a, b = "awindow", bw, math.trunc(R * bw + 0.5)
    s = opcases.Case(bits=8, samples=1, separations=1, width=w, height=h, align=0, in_bpl=[w], preferred=0,
                     size=size, a=a, b=b, less=0, greater=0, kind="bl", interp=1, shape="linear", bins=16,
                     weights=[0], data={"in": rows})
    (tapscale_model.model if level == "quality" else nnscale_model.model)(s)
    pic_w, pic_h = s.number("out_w"), s.number("out_h")
    pic = np.frombuffer(s.data["out"], dtype=np.uint8).reshape(pic_h, pic_w)
    if pad >= 0:
        out = np.full((bh, bw), pad, dtype=np.uint8)
        # Placement of a centred resize: signed halves truncated toward zero.
        dx, dy = int((pic_w - bw) / 2), int((pic_h - bh) / 2)
        for y in range(bh):
            for x in range(bw):
                sx, sy = x + dx, y + dy
                if 0 <= sx < pic_w and 0 <= sy < pic_h:
                    out[y, x] = pic[sy, sx]
        pic = out
    c["out_w"], c["out_h"] = pic.shape[1], pic.shape[0]
    c.data["out"] = pic.tobytes()


if __name__ == "__main__":
    nnscale_model.main(model)
