#!/usr/bin/env python3
"""NumPy model of solidcolor: a 1- or 8-bit mask becomes a solid colour image carrying the
mask (0/255 for one bit, the sample for eight, inverted on request) in one 8-bit mask part.

Usage: solidcolor_model.py CASEFILE

Each case gives the input (bits, inparts: samples a pixel, width, lines, interleave 0
scanline or 1 pixel), the space keyword, the colours (may be absent), invert and the output's
colour parts; "in" holds the input lines without alignment, "out" what solidcolor makes.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402

WHITE = {"rgbLinear": [255, 255, 255], "klinear": [0], "grayLinear": [255], "DeviceRGB": [255, 255, 255],
         "cmyk": [0, 0, 0, 0]}
PARTS = {"rgbLinear": 3, "klinear": 1, "grayLinear": 1, "DeviceRGB": 3, "cmyk": 4}


def pack_bits(bits):
    return np.packbits(bits.astype(np.uint8), axis=-1)


def make(name, rng, bits, width, lines, space, colors=None, invert=0, interleave=0, inparts=1):
    c = opcases.Case(name=name, bits=bits, width=width, lines=lines, space=space, invert=invert,
                     interleave=interleave, inparts=inparts, parts=PARTS[space])
    if colors is not None:
        c["colors"] = colors
    img = rng.integers(0, 1 << bits, (lines, inparts, width))
    rows = []
    for y in range(lines):
        if interleave == 1:
            s = img[y].T.ravel()
            rows.append(pack_bits(s).tobytes() if bits == 1 else s.astype(np.uint8).tobytes())
        else:
            for p in range(inparts):
                rows.append(pack_bits(img[y, p]).tobytes() if bits == 1 else img[y, p].astype(np.uint8).tobytes())
    c.data["in"] = b"".join(rows)
    n = PARTS[space]
    given = colors if colors is not None else WHITE[space]
    colour = np.array([given[min(k, len(given) - 1)] for k in range(n)], dtype=np.uint8)
    m = img[:, 0, :]
    m = np.where(m != 0, 255, 0) if bits == 1 else m
    if invert:
        m = 255 - m
    m = m.astype(np.uint8)
    out = []
    for y in range(lines):
        if interleave == 1:
            px = np.concatenate([np.tile(colour, (width, 1)), m[y].reshape(-1, 1)], axis=1)
            out.append(px.astype(np.uint8).tobytes())
        else:
            out.append(b"".join(bytes([v]) * width for v in colour) + m[y].tobytes())
    c.data["out"] = b"".join(out)
    return c


def cases():
    rng = np.random.default_rng(22121)
    return [
        make("red on a 1-bit mask", rng, 1, 37, 5, "rgbLinear", [255, 0, 0]),
        make("inverted 1-bit mask", rng, 1, 33, 4, "rgbLinear", [255, 0, 0], invert=1),
        make("white without colors", rng, 1, 9, 3, "rgbLinear"),
        make("one value for three parts", rng, 8, 21, 4, "rgbLinear", [77]),
        make("8-bit mask passes", rng, 8, 31, 5, "grayLinear", [10]),
        make("8-bit mask inverted", rng, 8, 31, 5, "grayLinear", [10], invert=1),
        make("pipeline DeviceRGB, three colours", rng, 1, 40, 6, "DeviceRGB", [12, 200, 99]),
        make("pipeline klinear, invert, one colour", rng, 1, 40, 6, "klinear", [255], invert=1),
        make("pipeline grayLinear, one colour", rng, 8, 40, 6, "grayLinear", [128]),
        make("pixel interleave, 8 bits with a second sample", rng, 8, 19, 4, "rgbLinear", [1, 2, 3],
             interleave=1, inparts=2),
        make("pixel interleave, 1 bit with a second sample", rng, 1, 23, 4, "cmyk", [9, 8, 7, 6], invert=1,
             interleave=1, inparts=2),
        make("scanline with a mask part beside", rng, 8, 17, 3, "rgbLinear", [5, 6, 7], inparts=2),
        # Lines longer than a vector block.
        make("1-bit mask of 150 pixels", rng, 1, 150, 3, "DeviceRGB", [12, 200, 99]),
        make("8-bit mask of 150 pixels inverted", rng, 8, 150, 3, "grayLinear", [10], invert=1),
    ]


def main():
    opcases.write(sys.argv[1], cases())


if __name__ == "__main__":
    main()
