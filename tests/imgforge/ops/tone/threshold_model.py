#!/usr/bin/env python3
"""Model of threshold: OpenCV's binary threshold judges each listed 8-bit separation, NumPy
the 16-bit ones; samples outside the window and unlisted parts stay.

Usage: threshold_model.py CASEFILE

Each case gives the parts' depths, width, lines, the image part count, the arguments
(levels, separations, window, each may be absent); "in" holds the scanline-interleaved lines
without alignment, "out" what threshold must make of them.
"""
import os
import sys

import cv2
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def plane_bytes(plane, depth):
    if depth == 1:
        return np.packbits(plane.astype(np.uint8)).tobytes()
    return plane.astype(np.uint8 if depth == 8 else "<u2").tobytes()


def make(name, rng, depths, width, lines, image=None, **args):
    image = len(depths) if image is None else image
    c = opcases.Case(name=name, depths=depths, width=width, lines=lines, image=image, **args)
    planes = [rng.integers(0, 1 << d, (lines, width)) for d in depths]
    if "ramp" in args:
        planes = [np.tile(np.arange(width) % (1 << d), (lines, 1)) for d in depths]
    seps = [s - 1 for s in args["separations"]] if "separations" in args else list(range(image))
    levels = args.get("levels")
    x, y, w, h = args.get("window", (0, 0, width, lines))
    x0, x1, y0, y1 = max(0, x), min(width, x + w), max(0, y), min(lines, y + h)
    out = [p.copy() for p in planes]
    for k, s in enumerate(seps):
        d = depths[s]
        if d == 1:
            continue
        level = levels[min(k, len(levels) - 1)] if levels else (127 if d == 8 else 32767)
        region = planes[s][y0:y1, x0:x1]
        if d == 8:
            if level < 0:
                t = np.full(region.shape, 255)
            elif level > 255:
                t = np.zeros(region.shape)
            else:
                _, t = cv2.threshold(np.ascontiguousarray(region.astype(np.uint8)), level, 255, cv2.THRESH_BINARY)
        else:
            t = np.where(region > level, 65535, 0)
        out[s][y0:y1, x0:x1] = t
    c.data["in"] = b"".join(b"".join(plane_bytes(p[r], d) for p, d in zip(planes, depths)) for r in range(lines))
    c.data["out"] = b"".join(b"".join(plane_bytes(p[r], d) for p, d in zip(out, depths)) for r in range(lines))
    return c


def cases():
    rng = np.random.default_rng(23106)
    return [
        make("default level 127 on a ramp", rng, [8], 256, 2, ramp=1),
        make("levels per separation", rng, [8, 8, 8], 33, 7, separations=[1, 3], levels=[100, 200]),
        make("one level for two separations", rng, [8, 8], 31, 5, separations=[1, 2], levels=[60]),
        make("three levels for two separations", rng, [8, 8], 31, 5, separations=[1, 2], levels=[60, 190, 7]),
        make("level 300 leaves every sample 0", rng, [8], 256, 1, levels=[300], ramp=1),
        make("level -5 sets every sample", rng, [8], 40, 2, levels=[-5]),
        make("window 0 0 10 10", rng, [8, 8], 23, 14, window=[0, 0, 10, 10]),
        make("window past the edge", rng, [8], 23, 14, window=[20, 12, 10, 10], levels=[30]),
        make("16 bits", rng, [16, 16], 29, 6, levels=[40000, 1000]),
        make("16 bits default level", rng, [16], 29, 6),
        make("1-bit image copied", rng, [1], 37, 4),
        make("a mask part listed", rng, [8, 8], 19, 4, image=1, separations=[2], levels=[50]),
        # Every part listed and whole lines in the window: the lines past it are copied.
        make("whole-width window of some lines", rng, [8, 8], 150, 9, separations=[1, 2], levels=[90, 20],
             window=[0, 3, 150, 4]),
        make("16 bits, whole lines", rng, [16], 101, 3, levels=[30000]),
    ]


def main():
    opcases.write(sys.argv[1], cases())


if __name__ == "__main__":
    main()
