#!/usr/bin/env python3
"""Model of unsharpmask: the kernel text written with Python's "%.6f" from the amount and
the box size, read as the convolution filter reads it, and filter's real mode by SciPy
(filter_model.real_filter: the normalised mean over the taps inside the image).

Usage: unsharpmask_model.py CASEFILE

Each case gives an 8-bit grey image (width, lines) and the arguments (bias, kernal as
"w,h", window), each may be absent; "in" holds the lines, "out" what unsharpmask must make
of them, "text" the kernel text. Fractional kernels summed in another order may differ by
1 on a few samples.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import filter_model  # noqa: E402
import opcases  # noqa: E402


def kernel_text(amount, w, h):
    n = w * h
    return f"{w} {h} " + "".join(
        "%.6f " % ((1 + amount - amount / n) if k == n // 2 else -amount / n) for k in range(n))


def make(name, rng, width=37, lines=29, flat=None, **args):
    c = opcases.Case(name=name, width=width, lines=lines, **args)
    amount = args.get("bias", 0.75)
    w, h = args.get("kernal", (5, 5))
    text = kernel_text(amount, w, h)
    grid = filter_model.kernel_grid(text)
    img = rng.integers(0, 256, (lines, width)) if flat is None else np.full((lines, width), flat)
    res = filter_model.real_filter(img, None, grid, 0, 255)
    x, y, ww, hh = args.get("window", (0, 0, width, lines))
    out = img.copy()
    out[max(0, y):y + hh, max(0, x):x + ww] = res[max(0, y):y + hh, max(0, x):x + ww]
    c["text"] = text
    c.data["in"] = img.astype(np.uint8).tobytes()
    c.data["out"] = out.astype(np.uint8).tobytes()
    return c


def cases():
    rng = np.random.default_rng(22107)
    return [
        make("the default 5 x 5 of 0.75", rng),
        make("kernal 3 3, bias 1", rng, kernal=[3, 3], bias=1.0),
        make("kernal 7 3, bias 2.5", rng, kernal=[7, 3], bias=2.5),
        make("kernal 11 11", rng, width=40, lines=33, kernal=[11, 11]),
        make("kernal 31 31", rng, width=45, lines=40, kernal=[31, 31], bias=0.5),
        make("bias 0 keeps the image", rng, bias=0.0),
        make("a flat image stays flat", rng, flat=173, kernal=[7, 7], bias=3.0),
        make("a window", rng, width=41, lines=30, window=[6, 4, 25, 19]),
    ]


def main():
    opcases.write(sys.argv[1], cases())


if __name__ == "__main__":
    main()
