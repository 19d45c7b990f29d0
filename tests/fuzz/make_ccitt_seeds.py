#!/usr/bin/python3
"""Makes the seeds of the ccitt fuzz target from small generated pages coded by
independent coders: netpbm's pbmtog3 (Group 3 one-dimensional) and pnmtotiff, which codes
through libtiff (Group 3 two-dimensional and Group 4). Each seed is the fuzz target's
4-byte header (mode, width - 1 low and high byte, height - 1) followed by the coded strip.

Run from anywhere: tests/fuzz/make_ccitt_seeds.py"""
import os
import random
import struct
import subprocess
import tempfile

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds", "ccitt")


def page(width, height, seed):
    rnd = random.Random(seed)
    rows = []
    for y in range(height):
        row = [0] * width
        for _ in range(rnd.randrange(0, 6)):
            x0 = rnd.randrange(width)
            for x in range(x0, min(width, x0 + rnd.randrange(1, 30))):
                row[x] = 1
        if y % 9 == 4:
            row = [rnd.randrange(2) for _ in range(width)]
        rows.append(row)
    return rows


def pbm(rows):
    width, height = len(rows[0]), len(rows)
    out = bytearray(b"P4\n%d %d\n" % (width, height))
    for row in rows:
        for i in range(0, width, 8):
            byte = 0
            for b in range(8):
                byte = byte << 1 | (row[i + b] if i + b < width else 0)
            out.append(byte)
    return bytes(out)


def tiff_strip(data):
    """The single strip of a little- or big-endian TIFF written by pnmtotiff."""
    end = "<" if data[:2] == b"II" else ">"
    ifd = struct.unpack(end + "I", data[4:8])[0]
    count = struct.unpack(end + "H", data[ifd:ifd + 2])[0]
    tags = {}
    for i in range(count):
        tag, typ, n, value = struct.unpack(end + "HHII", data[ifd + 2 + 12 * i:ifd + 14 + 12 * i])
        if typ == 3 and n == 1:
            value = struct.unpack(end + "H", data[ifd + 10 + 12 * i:ifd + 12 + 12 * i])[0]
        tags[tag] = value
    return data[tags[273]:tags[273] + tags[279]]


def header(mode, width, height):
    return bytes([mode, (width - 1) & 0xFF, (width - 1) >> 8, height - 1])


def main():
    os.makedirs(HERE, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        # pbmtog3 writes 1728-pixel rows.
        rows = page(1728, 12, 1)
        src = os.path.join(tmp, "p.pbm")
        open(src, "wb").write(pbm(rows))
        g3 = subprocess.run(["pbmtog3", src], capture_output=True, check=True).stdout
        open(os.path.join(HERE, "g3_1d_pbmtog3.bin"), "wb").write(header(0, 1728, 12) + g3)
        for name, mode, args, width, height in [
            ("g4_libtiff", 2, ["-g4"], 203, 40),
            ("g4_libtiff_narrow", 2, ["-g4"], 33, 9),
            ("g3_2d_libtiff", 1, ["-g3", "-2d"], 150, 30),
        ]:
            rows = page(width, height, width)
            open(src, "wb").write(pbm(rows))
            # -rowsperstrip keeps the page in one strip.
            tif = subprocess.run(["pnmtotiff", *args, "-rowsperstrip", str(height), src],
                                 capture_output=True, check=True).stdout
            strip = tiff_strip(tif)
            open(os.path.join(HERE, name + ".bin"), "wb").write(header(mode, width, height) + strip)


if __name__ == "__main__":
    main()
