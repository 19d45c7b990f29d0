#!/usr/bin/env python3
"""NumPy model of the auto-window line filter.

Each case: a source tag plane "in" (lines x width, 1 where the pixel carries the source
tag), minlength, and "out", the filtered marks. Per scanline the runs of equal marks are
walked from the left from a region start s: a run [a, b) stays when b - s > minlength or a
pixel of it has the mark of the pixel above (the filtered line above; zeros over the first
line), and then s = b; else it takes the mark of pixel b, or 0 at the line's end.

Usage: awlinefilt_model.py CASEFILE
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def runs(line):
    edges = np.flatnonzero(np.diff(line)) + 1
    starts = np.concatenate(([0], edges))
    ends = np.concatenate((edges, [line.size]))
    return zip(starts, ends)


def model(plane, minlength):
    out = plane.copy()
    above = np.zeros(plane.shape[1], np.uint8)
    for y in range(plane.shape[0]):
        cur = out[y]
        s = 0
        for a, b in list(runs(plane[y])):
            if b - s > minlength or np.any(cur[a:b] == above[a:b]):
                s = b
            else:
                cur[a:b] = cur[b] if b < cur.size else 0
        above = cur
    return out


def case(name, plane, minlength):
    plane = np.asarray(plane, np.uint8)
    return opcases.Case(name=name, minlength=minlength, width=plane.shape[1], lines=plane.shape[0],
                        data={"in": plane.tobytes(), "out": model(plane, minlength).tobytes()})


def main():
    rng = np.random.default_rng(219)
    made = []
    # Blocks of text-like runs with noise: runs of every length about minlength.
    p = (rng.random((29, 61)) < 0.15).astype(np.uint8)
    for y0, x0, h, w in [(2, 3, 6, 20), (10, 30, 9, 25), (20, 5, 7, 8)]:
        p[y0:y0 + h, x0:x0 + w] = 1
    made.append(case("blocks and noise, minlength 6", p, 6))
    made.append(case("blocks and noise, minlength 1", p, 1))
    p = (rng.random((17, 40)) < 0.6).astype(np.uint8)
    made.append(case("dense, minlength 3", p, 3))
    # First line: the zeros above support every unmarked gap, so the region starts anew
    # after each and two marked runs of exactly minlength both go.
    line = np.zeros((1, 30), np.uint8)
    line[0, 2:7] = 1
    line[0, 9:14] = 1
    made.append(case("first line, minlength 5", line, 5))
    line = np.zeros((1, 20), np.uint8)
    line[0, 0:5] = 1
    made.append(case("run of exactly minlength from the edge", line, 5))
    line[0, 0:6] = 1
    made.append(case("run of minlength + 1 from the edge", line, 5))
    # Final runs: an unsupported marked run at the right edge is cleared.
    p = np.zeros((2, 16), np.uint8)
    p[1, 13:16] = 1
    p[0, 0:16] = 1
    made.append(case("final marked run supported", p, 4))
    p = np.zeros((2, 16), np.uint8)
    p[1, 12:16] = 1
    made.append(case("final marked run unsupported", p, 4))
    opcases.write(sys.argv[1], made)


if __name__ == "__main__":
    main()
