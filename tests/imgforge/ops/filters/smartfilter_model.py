#!/usr/bin/env python3
"""Model of smartfilter's tag selection: each pixel's samples come from the branch its tag
picks, the caller's map numbering the kernels from 0, and from the input where the map
names no kernel.

Usage: smartfilter_model.py INCASES OUTCASES

Each case of INCASES gives width, lines and "map" (the kernel number of each tag value,
-1 for none, as a comma-separated list of 256); the blocks are "in" (lines of one 8-bit
image plane followed by its 8-bit tag plane) and "branch0", "branch1", ... (each kernel's
result run alone, laid out alike). OUTCASES gets the same cases with "out" added.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def pick(case):
    width, lines = case.number("width"), case.number("lines")
    table = np.array(case.numbers("map"))
    shape = (lines, 2, width)
    src = np.frombuffer(case.data["in"], np.uint8).reshape(shape)
    branches = [np.frombuffer(case.data[f"branch{k}"], np.uint8).reshape(shape)
                for k in range(len([b for b in case.data if b.startswith("branch")]))]
    choice = table[src[:, 1]]
    out = src.copy()
    for k, b in enumerate(branches):
        out[:, 0] = np.where(choice == k, b[:, 0], out[:, 0])
    return out.tobytes()


def main():
    cases = opcases.read(sys.argv[1])
    for c in cases:
        c.data["out"] = pick(c)
    opcases.write(sys.argv[2], cases)


if __name__ == "__main__":
    main()
