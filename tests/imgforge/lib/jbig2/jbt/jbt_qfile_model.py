#!/usr/bin/python3
"""Reads and writes the JBIG2 library's "Q" image files with Python's big-endian struct.

    jbt_qfile_model.py read FILE...     prints each file's magic, size and values
    jbt_qfile_model.py write FILE MAGIC WIDTH HEIGHT VALUE...

A "Q" file is the magic line, "width height" and the elements most significant byte
first: Q1 float, Q2 double, Q3 int32, Q4 int16, Q5 three floats per pixel.
"""
import struct
import sys

FORMS = {"Q1": (">f", 1), "Q2": (">d", 1), "Q3": (">i", 1), "Q4": (">h", 1), "Q5": (">f", 3)}


def read(path):
    data = open(path, "rb").read()
    lines = data.split(b"\n", 2)
    magic = lines[0].decode()
    width, height = (int(v) for v in lines[1].split())
    fmt, ch = FORMS[magic]
    n = width * height * ch
    size = struct.calcsize(fmt)
    body = lines[2]
    if len(body) != n * size:
        raise SystemExit("%s: %d data bytes, expected %d" % (path, len(body), n * size))
    values = struct.unpack(">" + fmt[1] * n, body)
    print(magic, width, height, " ".join(repr(float(v)) for v in values))


def write(path, magic, width, height, values):
    fmt, ch = FORMS[magic]
    conv = float if fmt[1] in "fd" else int
    body = struct.pack(">" + fmt[1] * len(values), *(conv(v) for v in values))
    with open(path, "wb") as f:
        f.write(("%s\n%d %d\n" % (magic, width, height)).encode() + body)


def main():
    if sys.argv[1] == "read":
        for p in sys.argv[2:]:
            read(p)
    else:
        path, magic, w, h = sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
        write(path, magic, w, h, sys.argv[6:])


if __name__ == "__main__":
    main()
