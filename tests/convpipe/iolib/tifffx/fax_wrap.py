#!/usr/bin/env python3
"""Wraps one strip of bilevel data into a one-strip TIFF, for the fax codec's tests:
  fax_wrap.py OUT.tif WIDTH LENGTH COMPRESSION T4OPTIONS STRIP.bin
COMPRESSION 1 (rows packed, 1 black), 2, 3 or 4; T4OPTIONS is written for 3 only.
Photometric is min-is-white, so 1 bits are black as the codec has them."""
import struct
import sys

out, width, length, comp, t4opt, strip = sys.argv[1], *map(int, sys.argv[2:6]), sys.argv[6]
data = open(strip, "rb").read()
tags = [(256, 4, width), (257, 4, length), (258, 3, 1), (259, 3, comp), (262, 3, 0),
        (266, 3, 1), (273, 4, 0), (277, 3, 1), (278, 4, length), (279, 4, len(data))]
if comp == 3:
    tags.append((292, 4, t4opt))
tags.sort()
ifd_at = 8
data_at = ifd_at + 2 + 12 * len(tags) + 4
body = struct.pack("<H", len(tags))
for tag, typ, value in tags:
    if tag == 273:
        value = data_at
    packed = struct.pack("<H", value) + b"\0\0" if typ == 3 else struct.pack("<I", value)
    body += struct.pack("<HHI", tag, typ, 1) + packed
body += struct.pack("<I", 0)
with open(out, "wb") as f:
    f.write(b"II*\0" + struct.pack("<I", ifd_at) + body + data)
