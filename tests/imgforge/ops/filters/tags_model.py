#!/usr/bin/env python3
"""Model of tags -set and -unset in NumPy: in the tag's 8-bit omega part of every line, the
family's bits become the tag's value (set) or 0 (unset); every other bit of every part stays.

Usage: tags_model.py INCASES OUTCASES

Each case gives the line bytes ("line"), the tag part's offset in the line ("offset") and
width, the family's bit mask ("mask", in place) and the value in place ("value", 0 for
unset), with the lines in "in"; OUTCASES gets "out".
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def main():
    cases = opcases.read(sys.argv[1])
    for case in cases:
        line, offset, width = case.number("line"), case.number("offset"), case.number("width")
        mask, value = np.uint8(case.number("mask")), np.uint8(case.number("value"))
        rows = np.frombuffer(case.data["in"], np.uint8).reshape(-1, line).copy()
        part = rows[:, offset:offset + width]
        rows[:, offset:offset + width] = (part & ~mask) | value
        case.data["out"] = rows.tobytes()
    opcases.write(sys.argv[2], cases)


if __name__ == "__main__":
    main()
