#!/usr/bin/env python3
"""Model of the hint planes that hints leaves, in NumPy: the image lines' other parts as they
came, and the plane changed as the case's steps say, in order: "fill" writes the fill value,
"map" takes each old value of the pairs to its new one (inside the window when one is given:
x, y, width, height in pixels), "new" appends a plane of "assign" before those, "delete"
drops the plane.

Usage: hints_model.py INCASES OUTCASES

Each case gives width, lines, image (bytes of the other parts of a line), omega (1 when the
lines end in an 8-bit plane), steps (comma list), fill, assign, old and new (lists of the
pairs) and window (4 numbers, or none); the lines in "in"; OUTCASES gets "out".
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def model(case):
    width, lines, image = case.number("width"), case.number("lines"), case.number("image")
    omega = case.number("omega")
    rows = np.frombuffer(case.data["in"], np.uint8).reshape(lines, image + width * omega)
    other = rows[:, :image].copy()
    plane = rows[:, image:].copy() if omega else None
    win = case.numbers("window") if case.get("window") else [0, 0, width, lines]
    x, y, w, h = win
    inside = np.zeros((lines, width), bool)
    inside[y:y + h, x:x + w] = True
    for step in case.words("steps"):
        if step == "delete":
            plane = None
        elif step == "new":
            plane = np.full((lines, width), case.number("assign"), np.uint8)
        elif step == "fill":
            plane[inside] = case.number("fill")
        elif step == "map":
            old, new = case.numbers("old"), case.numbers("new")
            table = np.arange(256, dtype=np.uint8)
            for o, n in zip(old, new):
                table[o] = n
            plane = np.where(inside, table[plane], plane).astype(np.uint8)
    return (np.concatenate([other, plane], axis=1) if plane is not None else other).tobytes()


def main():
    cases = opcases.read(sys.argv[1])
    for case in cases:
        case.data["out"] = model(case)
    opcases.write(sys.argv[2], cases)


if __name__ == "__main__":
    main()
