#!/usr/bin/env python3
"""Model of the block permutation "permute", run by permute_test.cpp.

Usage: permute_model.py CASES OUT. Each case (tests/support/opcases.py) gives "in" (rows as
the engine lays them out, scanline interleave, no padding), "w" x "h", "parts", the table
"table" (iwidth, iheight, owidth, oheight, then the entries) and "win" (x0, y0, x1, y1 in
output pixels, end exclusive; empty for the whole output). The model writes "out_w",
"out_h" and "out".

Output pixel (R, C) takes input pixel (R // oh * ih + e // iw, C // ow * iw + e % iw) with
e the entry at (R % oh) * ow + C % ow; outside the window the input pixel stays.
"""
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[4] / "tests" / "support"))
import opcases  # noqa: E402


def model(case):
    w, h, parts = case.number("w"), case.number("h"), case.number("parts")
    iw, ih, ow, oh, *entries = case.numbers("table")
    a = np.frombuffer(case.data["in"], dtype=np.uint8).reshape(h, parts, w)
    out_w, out_h = (w // iw) * ow, (h // ih) * oh
    rr, cc = np.meshgrid(np.arange(out_h), np.arange(out_w), indexing="ij")
    e = np.array(entries, dtype=np.int64).reshape(oh, ow)[rr % oh, cc % ow]
    out = a[(rr // oh) * ih + e // iw, :, (cc // ow) * iw + e % iw].transpose(0, 2, 1)
    win = case.numbers("win")
    if win:
        x0, y0, x1, y1 = win
        keep = a[:out_h, :, :out_w].copy()
        keep[y0:y1, :, x0:x1] = out[y0:y1, :, x0:x1]
        out = keep
    case["out_w"], case["out_h"] = out_w, out_h
    return np.ascontiguousarray(out).tobytes()


def main():
    cases = opcases.read(sys.argv[1])
    for case in cases:
        case.data["out"] = model(case)
    opcases.write(sys.argv[2], cases)


if __name__ == "__main__":
    main()
