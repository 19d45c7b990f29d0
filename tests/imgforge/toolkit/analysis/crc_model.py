#!/usr/bin/env python3
"""Model of the image checksum: C = ((C << 8) & 0xFFFF) ^ T[(C >> 8) ^ b] for every byte b,
T taken from crcmod's CRC-16/ARC of each single byte (mkCrcFun(0x18005, rev=True,
initCrc=0, xorOut=0)), no final XOR; in image mode the bytes that hold each segment's bits
are used (the last one's low bits past them cleared) and the four bytes of their sum mod
2^28, least significant first, follow.

Usage: crc_model.py CASEFILE

Cases: "table" (block "out": the 256 entries, little-endian uint16); "string" (block "in",
field crc: the checksum of its bytes; field file_crc: the file-mode checksum, which four
zero bytes end, the sum of a file being 0); "image" (fields bits, parts, width, lines, interleave 0
scanline or 1 pixel, line_bytes of one separation's line aligned to 4; block "in" the rows,
random in every byte; field crc the image-mode checksum; block "twin": the same rows with
every bit past the samples flipped).
"""
import os
import sys

import crcmod
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402

ARC = crcmod.mkCrcFun(0x18005, rev=True, initCrc=0, xorOut=0)
T = [ARC(bytes([i])) for i in range(256)]


def update(c, data):
    for b in data:
        c = ((c << 8) & 0xFFFF) ^ T[(c >> 8) ^ b]
    return c


def segments(bits, parts, width, interleave, line_bytes):
    """(offset, bit count) of each segment of a scanline."""
    if interleave == 1:
        return [(0, bits * parts * width)]
    return [(k * line_bytes, bits * width) for k in range(parts)]


def image_crc(rows, bits, parts, width, lines, interleave, line_bytes):
    scan = line_bytes * (1 if interleave == 1 else parts)
    c, s = 0, 0
    for y in range(lines):
        line = rows[y * scan:(y + 1) * scan]
        for off, n in segments(bits, parts, width, interleave, line_bytes):
            seg = bytearray(line[off:off + (n + 7) // 8])
            if n % 8:
                seg[-1] &= (0xFF << (8 - n % 8)) & 0xFF
            c = update(c, seg)
            s = (s + sum(seg)) % (1 << 28)
    return update(c, bytes((s >> (8 * k)) & 0xFF for k in range(4)))


def flip_padding(rows, bits, parts, width, lines, interleave, line_bytes):
    """The rows with every bit past the samples of each segment inverted."""
    out = bytearray(rows)
    scan = line_bytes * (1 if interleave == 1 else parts)
    for y in range(lines):
        for off, n in segments(bits, parts, width, interleave, line_bytes):
            at = y * scan + off
            for i in range(n // 8, line_bytes):
                keep = (0xFF << (8 - n % 8)) & 0xFF if (i == n // 8 and n % 8) else 0
                out[at + i] ^= 0xFF & ~keep
    return bytes(out)


def image_case(rng, name, bits, parts, width, lines, interleave):
    samples = bits * (parts if interleave == 1 else 1) * width
    line_bytes = ((samples + 7) // 8 + 3) // 4 * 4
    scan = line_bytes * (1 if interleave == 1 else parts)
    rows = rng.integers(0, 256, size=scan * lines, dtype=np.uint8).tobytes()
    c = opcases.Case(name=name, kind="image", bits=bits, parts=parts, width=width, lines=lines, interleave=interleave,
                     line_bytes=line_bytes)
    c["crc"] = image_crc(rows, bits, parts, width, lines, interleave, line_bytes)
    twin = flip_padding(rows, bits, parts, width, lines, interleave, line_bytes)
    assert image_crc(twin, bits, parts, width, lines, interleave, line_bytes) == c["crc"]
    c.data["in"] = rows
    c.data["twin"] = twin
    return c


def main():
    rng = np.random.default_rng(209)
    made = [opcases.Case(name="table", kind="table", data={"out": np.array(T, "<u2").tobytes()})]
    for n in [0, 1, 3, 7, 8, 9, 15, 16, 17, 64, 100, 1000]:
        data = rng.integers(0, 256, size=n, dtype=np.uint8).tobytes()
        made.append(opcases.Case(name="string of %d" % n, kind="string", crc=update(0, data),
                                 file_crc=update(update(0, data), bytes(4)), data={"in": data}))
    made.append(opcases.Case(name="abc", kind="string", crc=update(0, b"abc"), file_crc=update(update(0, b"abc"), bytes(4)),
                             data={"in": b"abc"}))
    made.append(image_case(rng, "1 bit, 10 wide", 1, 1, 10, 5, 0))
    made.append(image_case(rng, "1 bit, 37 wide, two parts", 1, 2, 37, 6, 0))
    made.append(image_case(rng, "8-bit RGB", 8, 3, 13, 9, 0))
    made.append(image_case(rng, "4-bit pixel interleave, 3 parts", 4, 3, 11, 7, 1))
    made.append(image_case(rng, "12-bit, 5 wide", 12, 1, 5, 4, 0))
    opcases.write(sys.argv[1], made)


if __name__ == "__main__":
    main()
