#!/usr/bin/env python3
"""NumPy model of the bilevel subsampling to grey, run by subsample_test.cpp.

Usage: subsample_model.py <cases in> <cases out>. Each case (tests/support/opcases.py)
gives n, width, height, in_bpl and block "in" (1-bit lines, first pixel in the most
significant bit). Written back with out_w, out_h and block "out".

The rule, typed from the operation's description: whole groups of a line only (8 pixels
for n = 2, 16 up to n = 16, else n), whole blocks of lines only; each n x n block's count
of set bits c becomes trunc(c x 255 / n^2) for n up to 16, and trunc((c >> 2 log2(n / 16))
x 255 / 256) beyond.
"""
import math

import numpy as np

import nnscale_model


def model(c):
    n, W, H, bpl = c.number("n"), c.number("width"), c.number("height"), c.number("in_bpl")
    group = 8 if n == 2 else 16 if n <= 16 else n
    out_w = W // group * (group // n if n <= 16 else 1)
    use_w = W // group * group
    out_h = H // n
    bits = np.unpackbits(np.frombuffer(c.data["in"], dtype=np.uint8).reshape(H, bpl), axis=1)
    if n <= 16:
        block = bits[: out_h * n, :use_w].reshape(out_h, n, out_w, use_w // out_w).sum(axis=(1, 3))
        # Blocks of a group wider than n (n = 2 groups 8 pixels into 4 blocks) are n wide.
        scale = {2: 63.75, 4: 15.9375, 8: 3.984375, 16: 0.99609375}[n]
        grey = np.trunc(block * scale)
    else:
        block = bits[: out_h * n, :use_w].reshape(out_h, n, out_w, n).sum(axis=(1, 3))
        grey = np.trunc((block >> (2 * int(math.log2(n // 16)))) * 0.99609375)
    c["out_w"], c["out_h"] = out_w, out_h
    c.data["out"] = grey.astype(np.uint8).tobytes()


if __name__ == "__main__":
    nnscale_model.main(model)
