#!/usr/bin/python3
"""Makes the seeds of the faxdec fuzz target: small generated pages coded by libtiff
(tiffcp -c g3:1d, g3:2d, g3:2d:fill, g4) and read back with tifffile, each behind the
target's 4-byte header (coding and piece size, width - 1 low and high byte, height - 1).

Run from anywhere: tests/fuzz/make_faxdec_seeds.py"""
import os
import random
import struct
import subprocess
import tempfile

import tifffile

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds", "faxdec")


def page(width, height, seed):
    rnd = random.Random(seed)
    out = bytearray()
    for y in range(height):
        row = [0] * width
        for _ in range(rnd.randrange(0, 6)):
            x0 = rnd.randrange(width)
            for x in range(x0, min(width, x0 + rnd.randrange(1, 30))):
                row[x] = 1
        for i in range(0, width, 8):
            byte = 0
            for b in range(8):
                byte = byte << 1 | (row[i + b] if i + b < width else 0)
            out.append(byte)
    return bytes(out)


def plain_tiff(path, width, height, data):
    tags = [(256, 4, width), (257, 4, height), (258, 3, 1), (259, 3, 1), (262, 3, 0),
            (273, 4, 0), (277, 3, 1), (278, 4, height), (279, 4, len(data))]
    at = 8 + 2 + 12 * len(tags) + 4
    body = struct.pack("<H", len(tags))
    for tag, typ, value in tags:
        value = at if tag == 273 else value
        body += struct.pack("<HHI", tag, typ, 1) + (struct.pack("<H", value) + b"\0\0" if typ == 3 else struct.pack("<I", value))
    body += struct.pack("<I", 0)
    open(path, "wb").write(b"II*\0" + struct.pack("<I", 8) + body + data)


def main():
    os.makedirs(HERE, exist_ok=True)
    codings = [("g3:1d", 1, 3), ("g3:2d", 2, 3), ("g3:2d:fill", 2, 0), ("g4", 3, 3)]
    with tempfile.TemporaryDirectory() as tmp:
        for width, height, seed in [(40, 12, 1), (300, 20, 2), (17, 5, 3)]:
            src = os.path.join(tmp, "src.tif")
            plain_tiff(src, width, height, page(width, height, seed))
            for coding, mode, align in codings:
                out = os.path.join(tmp, "out.tif")
                subprocess.run(["tiffcp", "-c", coding, "-r", "100000", src, out], check=True)
                with tifffile.TiffFile(out) as t:
                    p = t.pages[0]
                    raw = open(out, "rb").read()
                    strip = raw[p.dataoffsets[0]:p.dataoffsets[0] + p.databytecounts[0]]
                for piece in (0, 3):
                    head = bytes([mode | align << 2 | (16 if seed == 2 else 0) | piece << 5,
                                  (width - 1) & 0xFF, (width - 1) >> 8, height - 1])
                    name = "%s_%dx%d_p%d.bin" % (coding.replace(":", "_"), width, height, piece)
                    open(os.path.join(HERE, name), "wb").write(head + strip)


main()
