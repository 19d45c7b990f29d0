#!/usr/bin/env python3
"""BMP files for the reader and writer tests, judged by Pillow.

  decode FILE OUT    Pillow's reading of FILE into OUT.txt ("mode width height", then the
                     palette as "r g b" lines for P mode), OUT.raw (P: indices; L: grey;
                     1: 0 or 1; RGB: red, green, blue) and OUT.rgb (convert("RGB")), rows
                     top first.
  fields FILE        the header fields as "name value" lines, read by the file format's
                     own tables: offset, size, width, height, bits, compression, imagesize,
                     colours, important, filesize, and the palette entries.
  rows FILE          the run-length codes of a coded file's rows as lines of numbers, in
                     file order, each row up to and including its end code.
  make KIND OUT      a file the common tools do not write: rle4 (odd width, runs, literals
                     of odd length, a row ended early) and rle8 (the same at 8 bits), with
                     OUT.expect beside them (their indices, top first), os2v2
                     (a 64-byte header with four-byte palette entries and a non-zero
                     reserved field), reserved (non-zero reserved words and palette bytes),
                     and the refused kinds hdr10, hdr108, hdr124, bits16, delta, longrun,
                     toplong (a negative height), notbm, shortpal.
"""
import struct
import sys

from PIL import Image


def decode(path, out):
    im = Image.open(path)
    im.load()
    lines = ["%s %d %d" % (im.mode, im.width, im.height)]
    if im.mode == "P":
        pal = im.getpalette() or []
        lines += ["%d %d %d" % tuple(pal[i:i + 3]) for i in range(0, len(pal), 3)]
        raw = bytes(im.getdata())
    elif im.mode == "1":
        raw = bytes(1 if v else 0 for v in im.getdata())
    elif im.mode in ("L", "RGB"):
        raw = im.tobytes()
    else:
        raise SystemExit("unexpected mode " + im.mode)
    open(out + ".txt", "w").write("\n".join(lines) + "\n")
    open(out + ".raw", "wb").write(raw)
    open(out + ".rgb", "wb").write(im.convert("RGB").tobytes())


def fields(path):
    d = open(path, "rb").read()
    size = struct.unpack_from("<I", d, 14)[0]
    out = {"filesize": struct.unpack_from("<I", d, 2)[0], "offset": struct.unpack_from("<I", d, 10)[0],
           "size": size}
    if size == 12:
        w, h, _, bits = struct.unpack_from("<HHHH", d, 18)
        out.update(width=w, height=h, bits=bits)
        entry = 3
    else:
        w, h, _, bits, comp, isize, _, _, used, imp = struct.unpack_from("<iiHHIIiiII", d, 18)
        out.update(width=w, height=h, bits=bits, compression=comp, imagesize=isize, colours=used,
                   important=imp)
        entry = 4
    for k, v in out.items():
        print(k, v)
    start = 14 + size
    for i in range((out["offset"] - start) // entry):
        b, g, r = d[start + i * entry:start + i * entry + 3]
        print("entry", i, r, g, b)


def rows(path):
    d = open(path, "rb").read()
    at = struct.unpack_from("<I", d, 10)[0]
    bits = struct.unpack_from("<H", d, 28)[0]
    row = []
    while at + 1 < len(d):
        n, v = d[at], d[at + 1]
        row += [n, v]
        at += 2
        if n == 0 and v in (0, 1):
            print(" ".join(map(str, row)))
            row = []
            if v == 1:
                break
        elif n == 0 and v >= 3:
            count = v if bits == 8 else (v + 1) // 2
            count += count & 1
            row += list(d[at:at + count])
            at += count


def bmp(width, height, bits, palette, data, compression=0, header=40, reserved=(0, 0),
        pal_reserved=0, extra=b""):
    entry = 3 if header == 12 else 4
    pal = b"".join(bytes((b, g, r)) + (bytes((pal_reserved,)) if entry == 4 else b"")
                   for r, g, b in palette)
    offset = 14 + header + len(pal)
    if header == 12:
        info = struct.pack("<IHHHH", 12, width, height, 1, bits)
    else:
        info = struct.pack("<IiiHHIIiiII", header, width, height, 1, bits, compression, len(data),
                           2835, 2835, len(palette), 0)
        info += extra.ljust(header - 40, b"\0")
    head = b"BM" + struct.pack("<IHHI", offset + len(data), reserved[0], reserved[1], offset)
    return head + info + pal + data


def colours(n):
    return [((37 * i + 11) % 256, (91 * i + 50) % 256, (53 * i + 200) % 256) for i in range(n)]


def plain_rows(pixels, width, bits):
    """Bottom-up packed rows of a top-first list of rows of indices."""
    out = b""
    for row in reversed(pixels):
        acc, nbits, line = 0, 0, bytearray()
        for v in row:
            acc = acc << bits | v
            nbits += bits
            if nbits == 8:
                line.append(acc)
                acc, nbits = 0, 0
        if nbits:
            line.append(acc << (8 - nbits))
        line += b"\0" * (-len(line) % 4)
        out += bytes(line)
    return out


def write_coded(out, rows_, expect, width, bits, compression):
    """A coded file of rows_ (top first), and OUT.expect: the indices it holds, top first.
    Pillow misreads odd literals of RLE4 and a last row ended by the end of bitmap, so the
    pixels typed beside the codes are the judge of these files."""
    data = b""
    for i, r in enumerate(reversed(rows_)):
        data += r + bytes((0, 1 if i == len(rows_) - 1 else 0))
    open(out, "wb").write(bmp(width, len(rows_), bits, colours(1 << bits), data, compression=compression))
    open(out + ".expect", "wb").write(bytes(v for row in expect for v in row))


def make(kind, out):
    if kind == "rle4":
        # 13 pixels a row, bottom row first in the file; each row ends with (0, 0), the last
        # with (0, 1). Row 3 (from the top) ends early, its rest 0.
        rows_ = [
            bytes((5, 0x12, 0, 5, 0x34, 0x56, 0x70, 0, 3, 0xAB)),        # run 5, literal 5 (padded), run 3
            bytes((0, 7, 0x12, 0x34, 0x56, 0x70, 6, 0xEF)),                  # literal 7, run 6
            bytes((4, 0x55)),                                                # run 4, then ended early
            bytes((13, 0x9C)),                                               # one run of the row
            bytes((0, 3, 0x1F, 0xE0, 10, 0x00)),                             # literal 3, run 10
        ]
        expect = [[1, 2, 1, 2, 1, 3, 4, 5, 6, 7, 10, 11, 10],
                  [1, 2, 3, 4, 5, 6, 7, 14, 15, 14, 15, 14, 15],
                  [5, 5, 5, 5] + [0] * 9,
                  [9, 12] * 6 + [9],
                  [1, 15, 14] + [0] * 10]
        write_coded(out, rows_, expect, 13, 4, 2)
    elif kind == "rle8":
        rows_ = [
            bytes((3, 7, 0, 3, 1, 2, 3, 0, 2, 200)),                         # literal of 3 padded
            bytes((1, 9, 2, 4, 0, 4, 5, 6, 7, 8, 2, 250)),
            bytes((2, 17)),                                                  # ended early
        ]
        expect = [[7, 7, 7, 1, 2, 3, 200, 200, 0, 0],
                  [9, 4, 4, 5, 6, 7, 8, 250, 250, 0],
                  [17, 17] + [0] * 8]
        write_coded(out, rows_, expect, 10, 8, 1)
    elif kind == "os2v2":
        pix = [[(x * 7 + y * 3) % 200 for x in range(9)] for y in range(4)]
        extra = struct.pack("<HH", 0, 0x1234)  # units, then the reserved field
        open(out, "wb").write(bmp(9, 4, 8, colours(200), plain_rows(pix, 9, 8), header=64, extra=extra))
    elif kind == "reserved":
        pix = [[(x + y) % 16 for x in range(11)] for y in range(3)]
        open(out, "wb").write(bmp(11, 3, 4, colours(16), plain_rows(pix, 11, 4), reserved=(1, 2),
                                  pal_reserved=9))
    elif kind in ("hdr10", "hdr108", "hdr124"):
        size = int(kind[3:])
        open(out, "wb").write(b"BM" + struct.pack("<IHHI", 0, 0, 0, 14 + size) + struct.pack("<I", size) +
                              b"\0" * (size - 4))
    elif kind == "bits16":
        info = struct.pack("<IiiHHIIiiII", 40, 4, 2, 1, 16, 0, 16, 0, 0, 0, 0)
        open(out, "wb").write(b"BM" + struct.pack("<IHHI", 70, 0, 0, 54) + info + b"\0" * 16)
    elif kind == "delta":
        data = bytes((2, 1, 0, 2, 1, 1, 2, 1, 0, 1))
        open(out, "wb").write(bmp(4, 2, 8, colours(4), data, compression=1))
    elif kind == "longrun":
        data = bytes((5, 1, 0, 1))
        open(out, "wb").write(bmp(4, 1, 8, colours(4), data, compression=1))
    elif kind == "toplong":
        info = struct.pack("<IiiHHIIiiII", 40, 4, -2, 1, 24, 0, 24, 0, 0, 0, 0)
        open(out, "wb").write(b"BM" + struct.pack("<IHHI", 78, 0, 0, 54) + info + b"\0" * 24)
    elif kind == "notbm":
        open(out, "wb").write(b"BN" + b"\0" * 60)
    elif kind == "shortpal":
        open(out, "wb").write(bmp(4, 1, 8, colours(256), b"\0" * 4)[:54 + 100])
    else:
        raise SystemExit("unknown kind " + kind)


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "decode":
        decode(sys.argv[2], sys.argv[3])
    elif cmd == "fields":
        fields(sys.argv[2])
    elif cmd == "rows":
        rows(sys.argv[2])
    elif cmd == "make":
        make(sys.argv[2], sys.argv[3])
    else:
        raise SystemExit(__doc__)
