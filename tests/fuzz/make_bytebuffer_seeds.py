#!/usr/bin/python3
# Writes the seeds of the bytebuffer fuzz target into seeds/bytebuffer/: operation bytes
# each followed by the encoding it reads (see bytebuffer_fuzz.cpp for the operation codes).
import os
import struct

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds", "bytebuffer")
os.makedirs(here, exist_ok=True)

def counted_string(text):
    units = text.encode("utf-16-le")
    return struct.pack("<h", len(units) // 2) + units

seeds = {
    "values.bin": bytes([0]) + struct.pack("<i", 0x12345678) + bytes([2]) + struct.pack("<h", -2)
    + bytes([3, 0xCD, 0xAB, 4, 7, 5, 1]),
    "counted.bin": bytes([6]) + counted_string("Ab\u00e9") + bytes([7]) + struct.pack("<i", 3) + b"\x01\x02\x03",
    "stream.bin": bytes([8]) + struct.pack("<H", 3) + b"\x01\x02\x03" + bytes([11]) + counted_string("tail"),
    "whole.bin": bytes([9]) + struct.pack("<i", -1) + b"extra",
}
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
