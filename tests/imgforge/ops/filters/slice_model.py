#!/usr/bin/env python3
"""Model of slice in NumPy: for each part, bits high down to low of every sample, packed most
significant first into bytes (np.packbits), or, for more than 8 bits of a 16-bit sample, into
16-bit units stored little-endian, the last unit filled with zero bits.

Usage: slice_model.py INCASES OUTCASES

Each case gives depth (8 or 16), width, lines, parts, the per-part lists "high" and "low", the
output line bytes of each part ("out_bytes") and the scanline lines in "in"; OUTCASES gets
"out", what slice must make of them.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def slice_plane(samples, high, low, depth, out_bytes):
    n = high - low + 1
    values = (samples.astype(np.uint32) >> low) & ((1 << n) - 1)
    # One row of bits per line, most significant chosen bit first.
    bits = ((values[..., None] >> np.arange(n - 1, -1, -1)) & 1).reshape(values.shape[0], -1).astype(np.uint8)
    if depth == 16 and n > 8:
        units = -(-bits.shape[1] // 16)
        padded = np.zeros((bits.shape[0], units * 16), np.uint8)
        padded[:, : bits.shape[1]] = bits
        words = (padded.reshape(bits.shape[0], units, 16) << np.arange(15, -1, -1)).sum(axis=2).astype("<u2")
        packed = words.view(np.uint8).reshape(bits.shape[0], -1)
    else:
        packed = np.packbits(bits, axis=1)
    out = np.zeros((bits.shape[0], out_bytes), np.uint8)
    out[:, : packed.shape[1]] = packed
    return out


def model(case):
    depth, width, lines, parts = (case.number(k) for k in ("depth", "width", "lines", "parts"))
    high, low, out_bytes = case.numbers("high"), case.numbers("low"), case.numbers("out_bytes")
    sample_bytes = depth // 8
    rows = np.frombuffer(case.data["in"], np.uint8).reshape(lines, parts * width * sample_bytes)
    planes = []
    for j in range(parts):
        raw = rows[:, j * width * sample_bytes:(j + 1) * width * sample_bytes]
        samples = raw.copy().view("<u2") if depth == 16 else raw
        planes.append(slice_plane(samples, high[j], low[j], depth, out_bytes[j]))
    return np.concatenate(planes, axis=1).tobytes()


def main():
    cases = opcases.read(sys.argv[1])
    for case in cases:
        case.data["out"] = model(case)
    opcases.write(sys.argv[2], cases)


if __name__ == "__main__":
    main()
