#!/usr/bin/env python3
"""Judge of the PNG and GIF reader and writer tests.

  decode FILE OUT   Pillow's reading of FILE: OUT.txt holds "mode width height depth colour_type"
                    then "palette r g b ..." and "transparency v ..." lines; OUT.raw the samples
                    one per byte (1, 2, 4 bits unscaled), 16-bit little-endian, or only the high
                    byte of 16-bit samples where Pillow keeps 8 ("high8" on the first line).
  png FILE TYPE DEPTH W H [CHUNK ...]   a PNG coded here, rows of a fixed pattern; chunks
                    gama=G, srgb=I, chrm, trns=V[,V,V], noplte, interlace (Adam7 rows from
                    Pillow are not needed: the file is coded non-interlaced unless asked).
"""
import struct
import sys
import zlib

import numpy as np
from PIL import Image


def ihdr(path):
    with open(path, "rb") as f:
        head = f.read(33)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        return 8, -1
    return head[24], head[25]


def decode(path, out):
    im = Image.open(path)
    im.load()
    depth, ctype = ihdr(path)
    a = np.array(im)
    high8 = False
    if im.mode == "1":
        a = a.astype(np.uint8)
    elif ctype == 0 and depth < 8 and im.mode == "L":
        a = (a // (255 // ((1 << depth) - 1))).astype(np.uint8)
    if a.dtype != np.uint8:
        a = a.astype("<u2")
    elif depth == 16:
        high8 = True
    lines = ["%s %d %d %d %d%s" % (im.mode, im.width, im.height, depth, ctype, " high8" if high8 else "")]
    if im.mode == "P":
        pal = im.getpalette() or []
        lines.append("palette " + " ".join(str(v) for v in pal))
    t = im.info.get("transparency")
    if t is not None:
        if isinstance(t, bytes):
            t = list(t)
        elif isinstance(t, int):
            t = [t]
        lines.append("transparency " + " ".join(str(v) for v in t))
    with open(out + ".txt", "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(out + ".raw", "wb") as f:
        f.write(a.tobytes())


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(path, ctype, depth, w, h, opts):
    samples = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[ctype]
    top = (1 << depth) - 1 if ctype != 3 else min((1 << depth) - 1, 5)
    raw = b""
    for y in range(h):
        vals = [(x * 7 + y * 3 + s * 5) % (top + 1) for x in range(w) for s in range(samples)]
        if depth == 16:
            row = b"".join(struct.pack(">H", (v * 257 + y) & 0xFFFF) for v in vals)
        elif depth == 8:
            row = bytes(vals)
        else:
            bits = "".join(format(v, "0%db" % depth) for v in vals)
            bits += "0" * (-len(bits) % 8)
            row = bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))
        raw += b"\x00" + row
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, ctype, 0, 0, 0))
    for o in opts:
        k, _, v = o.partition("=")
        if k == "gama":
            out += chunk(b"gAMA", struct.pack(">I", int(round(float(v) * 100000))))
        elif k == "srgb":
            out += chunk(b"sRGB", bytes([int(v)]))
        elif k == "chrm":
            vals = [31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000]
            out += chunk(b"cHRM", struct.pack(">8I", *vals))
    if ctype == 3 and "noplte" not in opts:
        out += chunk(b"PLTE", bytes(v for i in range(top + 1) for v in (i * 40, 255 - i * 30, (i * 90) % 256)))
    for o in opts:
        k, _, v = o.partition("=")
        if k == "trns":
            vs = [int(x) for x in v.split(",")]
            if ctype == 3:
                out += chunk(b"tRNS", bytes(vs))
            else:
                out += chunk(b"tRNS", b"".join(struct.pack(">H", x) for x in vs))
    out += chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(out)


def main():
    cmd = sys.argv[1]
    if cmd == "decode":
        decode(sys.argv[2], sys.argv[3])
    elif cmd == "png":
        png(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]), sys.argv[7:])
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
