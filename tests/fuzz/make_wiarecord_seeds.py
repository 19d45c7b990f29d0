#!/usr/bin/env python3
"""Writes the seeds of wiarecord_fuzz.cpp: the property values the WIA core's item tree
gives for scans of the kinds it serves (a JPEG with its 70 x 90 grey thumbnail, a TIFF of
two pages, a PDF without thumbnail), and the thumbnail shapes the connection must handle
(80 x 60 of 4800, 600 and 2400 bytes, 75 wide unpadded).

    make_wiarecord_seeds.py tests/fuzz/seeds/wiarecord
"""
import struct
import sys
import os

IDS = [4099, 4098, 4103, 4104, 4112, 4114, 5122, 4100, 5123, 5124, 4116, 4106, 4107, 4109, 4110,
       4111, 4113, 4123, 6147, 38920, 38917, 38918, 38949, 38953, 38937, 38939, 38952, 3096, 38955,
       38965]
FORMATS = {  # WIA's published item formats, and the layer's own for a PDF
    "jpg": (0xB96B3CAE, 0x0728, 0x11D3, bytes([0x9D, 0x7B, 0, 0, 0xF8, 0x1E, 0xF3, 0x2E])),
    "tif": (0xB96B3CB1, 0x0728, 0x11D3, bytes([0x9D, 0x7B, 0, 0, 0xF8, 0x1E, 0xF3, 0x2E])),
    "pdf": (0x42524B53, 0x5044, 0x4600, bytes([0, 0, 0, 0, 0, 0, 0, 1])),
}


def i4(n):
    return b"\x01" + struct.pack("<i", n)


def text(s):
    units = s.encode("utf-16-le")
    return b"\x02" + struct.pack("<H", len(units) // 2) + units


def clsid(ext):
    a, b, c, d = FORMATS[ext]
    return b"\x03" + struct.pack("<IHH", a, b, c) + d


def vector8(data):
    return b"\x04" + struct.pack("<I", len(data)) + data


def vector16(words):
    return b"\x05" + struct.pack("<H", len(words)) + struct.pack("<%dH" % len(words), *words)


def item(name, ext, pages, depth, width, lines, size, thumb, tw, th, folder="", base=""):
    full = "0001\\Root\\job1.qsm\\" + name
    v = {4099: text(full), 4098: text(name), 4103: i4(0 if depth == 1 else 2), 4104: i4(depth),
         4112: i4(width), 4114: i4(lines), 4100: vector16([2026, 12, 4, 17, 1, 30, 0, 0]),
         4116: i4(size), 4106: clsid(ext), 4107: i4(0), 4109: i4(1), 4110: i4(depth),
         4111: i4(0), 4113: i4((width * depth + 7) // 8), 4123: text(ext), 6147: i4(1),
         38949: i4(1), 38953: i4(1), 38937: text(name.rsplit(".", 1)[0]), 38939: text(folder),
         38952: text(base), 3096: i4(pages),
         38955: text("\\srv\\filing\\alice_OrvelPC\\Documents\\job1.qsm\\" + name),
         38965: i4(1 if ext == "tif" and pages > 1 else 0)}
    if thumb is not None:
        v[5122], v[5123], v[5124] = vector8(thumb), i4(tw), i4(th)
    return b"".join(v.get(i, b"\x00") for i in IDS)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    grey = lambda n: bytes((i * 37 + i // 80) & 255 for i in range(n))
    seeds = {
        "jpeg-thumb70x90": item("scan1.jpg", "jpg", 1, 8, 1700, 2200, 0, grey(72 * 90), 70, 90,
                                "C:\\Scans", "Invoice"),
        "tiff-pages": item("scan2.tif", "tif", 2, 1, 2528, 3300, 81234, grey(72 * 90), 70, 90),
        "pdf-nothumb": item("scan3.pdf", "pdf", 1, 24, 1700, 2200, 300000, None, 0, 0),
        "thumb-grey8": item("a.jpg", "jpg", 1, 8, 80, 60, 4800, grey(4800), 80, 60),
        "thumb-bilevel": item("b.jpg", "jpg", 1, 1, 80, 60, 600, grey(600), 80, 60),
        "thumb-grey4": item("c.jpg", "jpg", 1, 4, 80, 60, 2400, grey(2400), 80, 60),
        "thumb-75wide": item("d.jpg", "jpg", 1, 8, 75, 60, 4500, grey(4500), 75, 60),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


main()
