#!/usr/bin/env python3
"""Model of the window shift "ishift", run by ishift_test.cpp.

Usage: ishift_model.py CASES OUT. Each case (tests/support/opcases.py) gives "in" (rows as
the engine lays them out), "w" x "h", "parts" (image separations) and "mask" (8-bit mask
parts after them), "interleave" (0 scanline, 1 pixel), "dx", "dy", "fill" and "seps" (lists,
empty when not given) and "win" (x, y, w, h in pixels, empty for the whole image). The
model writes the case back with "out".

The shift is a slice: the image is padded with each separation's fill value, the window of
the output takes the window displaced by (-dx, -dy) in the padded image.
"""
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[4] / "tests" / "support"))
import opcases  # noqa: E402


def model(case):
    w, h = case.number("w"), case.number("h")
    image, mask = case.number("parts"), case.number("mask")
    total = image + mask
    dx, dy = case.number("dx"), case.number("dy")
    a = np.frombuffer(case.data["in"], dtype=np.uint8)
    if case.number("interleave") == 1:
        planes = a.reshape(h, w, total).transpose(2, 0, 1).copy()
    else:
        planes = a.reshape(h, total, w).transpose(1, 0, 2).copy()
    fill = case.numbers("fill") or [0]
    fills = [min(max(fill[min(p, len(fill) - 1)], 0), 255) for p in range(image)]
    seps = case.numbers("seps")
    flagged = sorted({min(max(s, 1), image) - 1 for s in seps}) if seps else list(range(image))
    win = case.numbers("win") or [0, 0, w, h]
    x0, y0 = max(win[0], 0), max(win[1], 0)
    x1, y1 = min(win[0] + win[2], w), min(win[1] + win[3], h)
    out = planes.copy()
    pad = max(abs(dx), abs(dy)) + 1
    for p in flagged:
        padded = np.full((h + 2 * pad, w + 2 * pad), fills[p], dtype=np.uint8)
        padded[pad:pad + h, pad:pad + w] = planes[p]
        if x1 > x0 and y1 > y0:
            out[p, y0:y1, x0:x1] = padded[pad + y0 - dy:pad + y1 - dy, pad + x0 - dx:pad + x1 - dx]
    if case.number("interleave") == 1:
        return out.transpose(1, 2, 0).tobytes()
    return out.transpose(1, 0, 2).tobytes()


def main():
    cases = opcases.read(sys.argv[1])
    for case in cases:
        case.data["out"] = model(case)
    opcases.write(sys.argv[2], cases)


if __name__ == "__main__":
    main()
