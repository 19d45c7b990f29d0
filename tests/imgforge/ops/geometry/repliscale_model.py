#!/usr/bin/env python3
"""Model of the size matching "repliscale", run by repliscale_test.cpp.

Usage: repliscale_model.py CASES OUT. Each case (tests/support/opcases.py) gives "in" (8-bit
grey rows, "w" x "h"), the reference size "ref" (w2, h2) and "mode": "tile" (np.tile to at
least the reference, cut to it) or "pad" (the image on a white canvas of the reference size
with its top left corner at "at", clipped). The model writes "out".
"""
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[4] / "tests" / "support"))
import opcases  # noqa: E402


def model(case):
    w, h = case.number("w"), case.number("h")
    w2, h2 = case.numbers("ref")
    a = np.frombuffer(case.data["in"], dtype=np.uint8).reshape(h, w)
    if case["mode"] == "tile":
        out = np.tile(a, (-(-h2 // h), -(-w2 // w)))[:h2, :w2]
    else:
        x, y = case.numbers("at")
        out = np.full((h2, w2), 255, dtype=np.uint8)
        x0, y0 = max(x, 0), max(y, 0)
        x1, y1 = min(x + w, w2), min(y + h, h2)
        if x1 > x0 and y1 > y0:
            out[y0:y1, x0:x1] = a[y0 - y:y1 - y, x0 - x:x1 - x]
    return np.ascontiguousarray(out).tobytes()


def main():
    cases = opcases.read(sys.argv[1])
    for case in cases:
        case.data["out"] = model(case)
    opcases.write(sys.argv[2], cases)


if __name__ == "__main__":
    main()
