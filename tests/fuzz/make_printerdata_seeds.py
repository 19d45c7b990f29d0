#!/usr/bin/env python3
"""Writes the printerdata target's seeds into seeds/printerdata/: a CRC-guarded printer
data block (its first word the CRC-32 of the rest), an empty one, a cached group record
for "FUZZ" with a whole identifier (S-1-5-32-545), and a cache entry's 12-byte head with
a payload."""
import os
import struct
import zlib

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds", "printerdata")
os.makedirs(here, exist_ok=True)


def write(name, data):
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)


payload = bytes(range(40))
write("guarded.bin", struct.pack("<I", zlib.crc32(payload)) + payload)
write("guarded-empty.bin", struct.pack("<I", zlib.crc32(b"")))
sid = bytes([1, 1, 0, 0, 0, 0, 0, 5]) + struct.pack("<I", 32 + 513)
name = "FUZZ".encode("utf-16-le")
write("group.bin", struct.pack("<h", 4) + name + struct.pack("<i", len(sid)) + sid)
# The cache's CRC runs from the seed (all ones) over "Fuzz" and its terminator; an entry's
# check value over the payload from that CRC (a run from a register r is zlib's from ~r).
cache_crc = zlib.crc32("Fuzz\0".encode("utf-16-le"), 0)
check = zlib.crc32(b"cached", ~cache_crc & 0xFFFFFFFF)
write("entry.bin", struct.pack("<I", check) + bytes(8) + b"cached")
