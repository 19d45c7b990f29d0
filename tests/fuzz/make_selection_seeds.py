#!/usr/bin/env python3
"""Writes the seeds of the selection fuzz target: the rasteriser's own cases behind the
target's four bytes (width - 1, height - 1, blur, flags). Run by hand:
  tests/fuzz/make_selection_seeds.py tests/fuzz/seeds/selection
"""
import os
import sys

SEEDS = {
    "square": (100, 100, 0, 0, "Selection:\nPoly:\n0.1 0.1\n0.2 0.1\n0.2 0.2\n0.1 0.2\n"),
    "square-reversed": (100, 100, 0, 0, "Selection:\nPoly:\n0.1 0.1\n0.1 0.2\n0.2 0.2\n0.2 0.1\n"),
    "rect-two-corners": (20, 20, 0, 0, "Selection:\nRect:\n0.3 0.4\n0.6 0.9\n"),
    "repeated-last-point": (100, 100, 0, 0, "Selection:\nPoly:\n0.1 0.1\n0.2 0.1\n0.2 0.2\n0.1 0.2\n0.1 0.1\n"),
    "exclude-first": (100, 100, 30, 0,
                      "Selection:\nPoly:\nExclude\n0 0\n1 0\n1 1\n0 1\nPoly:\nInclude\n0.1 0.1\n0.2 0.1\n0.2 0.2\n0.1 0.2\n"),
    "out": (100, 100, 0, 1, "Selection:\nOut\nPoly:\n0.1 0.1\n0.2 0.1\n0.2 0.2\n0.1 0.2\nEndSelection:\n"),
    "bitmask-2bit": (5, 1, 0, 0, "Selection:\nBitMask:\nInclude\n0 0 4 1 1 2\n1b\n"),
    "bitmask-out": (5, 1, 0, 0, "Selection:\nOut\nBitMask:\nExclude\n0 0 8 2 1 1\nf0\n0f\n"),
    "transmask": (10, 10, 0, 0, "Selection:\nTransMask:\nInclude\n1 1 0.15\n1 0.5 0.2 0.4\n"),
    "transmask-records": (40, 30, 60, 0, "# two bands\nSelection:\nTransMask:\nExclude\n3 4 0.2\n1 0.1 0 0.5\n"
                                         "2 0.3 0.1 0.2 0.6 0.9\n1 0.6 0.3 0.7\n"),
    "no-selection": (9, 3, 0, 0, "Poly:\n0.1 0.1\n0.2 0.1\n0.2 0.2\n"),
    "far-points": (255, 255, 200, 0, "Selection:\nPoly:\n-1e300 0\n1e9 0.5\n0 1e20\nRect:\n0.2 0.2\n0.8 0.2\n0.8 0.8\n"
                                     "0.2 0.8\n"),
}

for name, (w, h, blur, flags, text) in SEEDS.items():
    with open(os.path.join(sys.argv[1], name), "wb") as f:
        f.write(bytes([w - 1, h - 1, blur, flags]) + text.encode())
