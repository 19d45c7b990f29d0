#!/usr/bin/python3
"""Reads and writes the JBIG2 library's "Q" image files with Python's big-endian struct.

    jbt_qfile_model.py CASES ANSWERS

Each case (tests/support/opcases.py) holds a file of ours in block "file" and "magic",
"width", "height" and "values" (a comma-separated list). The answer adds what struct reads
from the file ("read_magic", "read_width", "read_height", "read_values", each value as
Python's repr of it, or "error" when the file is malformed) and block "made": the file
struct writes from the case's own magic, size and values.

A "Q" file is the magic line, "width height" and the elements most significant byte
first: Q1 float, Q2 double, Q3 int32, Q4 int16, Q5 three floats per pixel.
"""
import struct
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[5] / "tests" / "support"))
import opcases  # noqa: E402

FORMS = {"Q1": (">f", 1), "Q2": (">d", 1), "Q3": (">i", 1), "Q4": (">h", 1), "Q5": (">f", 3)}


def read(case):
    lines = case.data["file"].split(b"\n", 2)
    magic = lines[0].decode()
    width, height = (int(v) for v in lines[1].split())
    fmt, ch = FORMS[magic]
    n = width * height * ch
    size = struct.calcsize(fmt)
    body = lines[2]
    if len(body) != n * size:
        case["error"] = "%d data bytes, expected %d" % (len(body), n * size)
        return
    case["read_magic"], case["read_width"], case["read_height"] = magic, width, height
    case["read_values"] = [repr(float(v)) for v in struct.unpack(">" + fmt[1] * n, body)]


def write(case):
    magic, width, height = case["magic"], case.number("width"), case.number("height")
    fmt, ch = FORMS[magic]
    conv = float if fmt[1] in "fd" else int
    values = case.words("values")
    body = struct.pack(">" + fmt[1] * len(values), *(conv(v) for v in values))
    return ("%s\n%d %d\n" % (magic, width, height)).encode() + body


def main():
    cases = opcases.read(sys.argv[1])
    for case in cases:
        read(case)
        case.data["made"] = write(case)
    opcases.write(sys.argv[2], cases)


if __name__ == "__main__":
    main()
