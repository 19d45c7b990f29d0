#!/usr/bin/env python3
"""Model of the tiling "replicate", run by replicate_test.cpp.

Usage: replicate_model.py CASES OUT. Each case (tests/support/opcases.py) gives "in" (rows
of "parts" parts of "bits" bits, scanline interleave, no padding), "w" x "h", "by" (x, y),
"shift" (pixels per band, already reduced into 0 .. 2w - 1), "xflip" and "yflip" (0 or 1).
The model writes "out".

A line of a part tiles as np.tile of the pair (line, line mirrored under xflip) cut to x
copies and rolled right by the band's shift; band k is rolled by k x shift modulo 2w and,
under yflip, odd bands take the rows bottom up. At 1 bit the roll is taken in whole bytes,
as the operation does: a start of (2w - shift) // 8 bytes into the pair.
"""
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[4] / "tests" / "support"))
import opcases  # noqa: E402


def samples(row, bits):
    """The pixels of one part's line, one item a pixel."""
    if bits == 1:
        return np.unpackbits(row)
    return row.reshape(-1, bits // 8)


def pack(pixels, bits):
    if bits == 1:
        return np.packbits(pixels)
    return pixels.reshape(-1)


def tile(row, bits, x, xflip, band_shift):
    px = samples(row, bits)
    w = len(px)
    pair = np.concatenate([px, px[::-1] if xflip else px])
    if band_shift == 0:
        start = 0
    else:
        start_bytes = ((2 * w - band_shift) * bits // 8) % (2 * len(row))
        start = start_bytes * 8 // bits
    index = (start + np.arange(x * w)) % (2 * w)
    return pack(pair[index], bits)


def model(case):
    w, h, parts, bits = case.number("w"), case.number("h"), case.number("parts"), case.number("bits")
    x, y = case.numbers("by")
    shift, xflip, yflip = case.number("shift"), case.number("xflip"), case.number("yflip")
    line = w * bits // 8
    a = np.frombuffer(case.data["in"], dtype=np.uint8).reshape(h, parts, line)
    out = []
    band_shift = 0
    for k in range(y):
        if k > 0:
            band_shift = (band_shift + shift) % (2 * w)
        rows = a[::-1] if yflip and k % 2 == 1 else a
        for r in rows:
            for p in range(parts):
                out.append(tile(r[p], bits, x, xflip, band_shift))
    return np.concatenate(out).astype(np.uint8).tobytes()


def main():
    cases = opcases.read(sys.argv[1])
    for case in cases:
        case.data["out"] = model(case)
    opcases.write(sys.argv[2], cases)


if __name__ == "__main__":
    main()
