#!/usr/bin/env python3
"""NumPy model of the block reduction, run by reduce_test.cpp.

Usage: reduce_model.py <cases in> <cases out>. Each case (tests/support/opcases.py) gives
bits (8 or 16), parts (image, mask, extra counts), width, height, in_bpl (line bytes of a
part), by (N, M), mode, and block "in". Written back with out_w, out_h and block "out".

Typed from the operation's description: N and M of 0 are 1, and a side past the image
falls back to 1; image parts take the floor mean (mode 0), maximum, minimum or
bottom-right pixel of each block, masks the floor mean, extra parts the bottom-right pixel;
pixels right of the last whole block and lines below it are dropped; lines carry no
padding.
"""
import numpy as np

import nnscale_model


def model(c):
    bits, W, H, bpl = c.number("bits"), c.number("width"), c.number("height"), c.number("in_bpl")
    image, mask, extra = c.numbers("parts")
    N, M = c.numbers("by")
    mode = c.number("mode")
    N, M = max(N, 1), max(M, 1)
    w, h = W // N, H // M
    if w < 1:
        w, N = 1, 1
    if h < 1:
        h, M = 1, 1
    dtype = np.uint8 if bits == 8 else np.uint16
    size = bits // 8
    parts = image + mask + extra
    data = np.frombuffer(c.data["in"], dtype=np.uint8).reshape(H, parts, bpl)
    out = np.zeros((h, parts, w), dtype=np.int64)
    for k in range(parts):
        v = data[:, k, : W * size].copy().view(dtype).reshape(H, W).astype(np.int64)
        blocks = v[: h * M, : w * N].reshape(h, M, w, N)
        how = mode if k < image else 0 if k < image + mask else 3
        if how == 0:
            out[:, k] = blocks.sum(axis=(1, 3)) // (N * M)
        elif how == 1:
            out[:, k] = blocks.max(axis=(1, 3))
        elif how == 2:
            out[:, k] = blocks.min(axis=(1, 3))
        else:
            out[:, k] = blocks[:, M - 1, :, N - 1]
    c["out_w"], c["out_h"] = w, h
    c.data["out"] = out.astype(dtype).tobytes()


if __name__ == "__main__":
    nnscale_model.main(model)
