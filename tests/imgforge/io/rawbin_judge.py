#!/usr/bin/python3
"""Judge of the raw and binary file tests, with NumPy and the internal-file model.

  mod FILE KIND        an internal file written by tests/support/intfile.py (KIND "pixel":
                       3 rgbLinear parts pixel interleaved, 17 x 9; "planar": a grey part
                       and a mask part of 8 bits, 13 x 7); FILE.expect its scanlines
  bin FILE L LINES EXTRA
                       a binary file of LINES records of length L and EXTRA bytes after
                       them; FILE.expect the lines
  bindir DIR NAMES L LINES
                       one binary file per comma-separated name in DIR; DIR/expect the
                       lines of every name in turn, line by line
  unbin FILE           decodes a binary file: prints "L LINES" (every record must carry
                       the same length) and writes FILE.lines
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import intfile  # noqa: E402


def records(lines):
    rows, width = lines.shape
    out = np.zeros((rows, width + 2), np.uint8)
    out[:, 0] = width & 0xFF
    out[:, 1] = width >> 8
    out[:, 2:] = lines
    return out.tobytes()


def lines_of(seed, rows, width):
    return np.random.default_rng(seed).integers(0, 256, (rows, width), dtype=np.uint8)


def main():
    cmd = sys.argv[1]
    if cmd == "mod":
        path, kind = sys.argv[2], sys.argv[3]
        if kind == "pixel":
            img = intfile.Image(17, 9, parts=(3, 0, 0), bits=(8,), interleave="pixel", color="rgbLinear", seed=5)
        else:
            img = intfile.Image(13, 7, parts=(1, 1, 0), bits=(8, 8), color="grayLinear", seed=9)
        intfile.write_file(path, img)
        with open(path + ".expect", "wb") as f:
            f.write(img.data)
    elif cmd == "bin":
        path, width, rows, extra = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
        lines = lines_of(width + rows, rows, width)
        with open(path, "wb") as f:
            f.write(records(lines) + bytes(extra))
        with open(path + ".expect", "wb") as f:
            f.write(lines.tobytes())
    elif cmd == "bindir":
        folder, names, width, rows = sys.argv[2], sys.argv[3].split(","), int(sys.argv[4]), int(sys.argv[5])
        os.makedirs(folder, exist_ok=True)
        planes = [lines_of(k + 1, rows, width) for k in range(len(names))]
        for name, lines in zip(names, planes):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(records(lines))
        with open(os.path.join(folder, "expect"), "wb") as f:
            f.write(np.stack(planes, axis=1).tobytes())
    elif cmd == "unbin":
        data = np.fromfile(sys.argv[2], np.uint8)
        width = int(data[0]) | int(data[1]) << 8
        rows = len(data) // (width + 2)
        recs = data[:rows * (width + 2)].reshape(rows, width + 2)
        lengths = recs[:, 0].astype(int) | recs[:, 1].astype(int) << 8
        if not (lengths == width).all() or len(data) != rows * (width + 2):
            sys.exit("records of unequal length or bytes after the last one")
        recs[:, 2:].tofile(sys.argv[2] + ".lines")
        print(width, rows)
    else:
        sys.exit("unknown command")


if __name__ == "__main__":
    main()
