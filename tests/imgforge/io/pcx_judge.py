#!/usr/bin/python3
"""Judge of the PCX reader tests.

  decode FILE OUT   Pillow's reading: OUT.txt "mode width height", OUT.raw the samples as
                    Pillow holds them (palette indices, grey bytes with 1-bit as 0/255, or
                    RGB interleaved), OUT.rgb the image converted to RGB.
  make KIND FILE    a file the tools do not make (see KINDS).
"""
import struct
import sys

from PIL import Image


def rle(data):
    """PCX run-length codes of data: runs of up to 63, and values of 192 up as runs of 1."""
    out = bytearray()
    i = 0
    while i < len(data):
        j = i
        while j < len(data) and j - i < 63 and data[j] == data[i]:
            j += 1
        n = j - i
        if n > 1 or data[i] >= 0xC0:
            out += bytes([0xC0 | n, data[i]])
        else:
            out.append(data[i])
        i = j
    return bytes(out)


def header(width, height, bits, planes, bpl, version=5, palette16=None, manufacturer=10):
    h = bytearray(128)
    h[0], h[1], h[2], h[3] = manufacturer, version, 1, bits
    struct.pack_into("<HHHHHH", h, 4, 0, 0, width - 1, height - 1, 150, 75)
    if palette16 is not None:
        h[16:16 + len(palette16)] = palette16
    h[64], h[65] = 7, planes
    struct.pack_into("<HH", h, 66, bpl, 2)
    return bytes(h)


def low_values():
    """8 bits, one plane, every value below 16, a 256-colour palette after the data: the
    header's 16 entries hold. The expected indices go to FILE.expect."""
    w, h = 9, 4
    rows = bytes((x + 3 * y) % 16 for y in range(h) for x in range(w))
    pal16 = bytes(v for i in range(16) for v in (i * 16, 255 - i * 16, i * 5))
    big = bytes(v for i in range(256) for v in (255 - i, i, 128))
    return header(w, h, 8, 1, 10, palette16=pal16) + rle(b"".join(rows[y * w:(y + 1) * w] + b"\0" for y in range(h))) + b"\x0c" + big, rows


def four_planes():
    """8 bits in four planes (the fourth an alpha plane), runs crossing rows and planes."""
    w, h = 5, 3
    planes = [[(p * 60 + x * 7 + y) % 256 for x in range(w)] for y in range(h) for p in range(4)]
    data = bytes(v for row in planes for v in row)
    return header(w, h, 8, 4, 5) + rle(data), bytes(v for y in range(h) for p in range(3) for v in planes[4 * y + p])


KINDS = {
    "low": low_values,
    "fourplanes": four_planes,
}


def main():
    if sys.argv[1] == "decode":
        im = Image.open(sys.argv[2])
        im.load()
        out = sys.argv[3]
        raw = im.convert("L").tobytes() if im.mode == "1" else im.tobytes()
        with open(out + ".txt", "w") as f:
            f.write("%s %d %d\n" % (im.mode, im.width, im.height))
        with open(out + ".raw", "wb") as f:
            f.write(raw)
        with open(out + ".rgb", "wb") as f:
            f.write(im.convert("RGB").tobytes())
    elif sys.argv[1] == "make":
        data, expect = KINDS[sys.argv[2]]()
        with open(sys.argv[3], "wb") as f:
            f.write(data)
        with open(sys.argv[3] + ".expect", "wb") as f:
            f.write(expect)
    else:
        sys.exit("unknown command")


if __name__ == "__main__":
    main()
