#!/usr/bin/env python3
"""Writes the seeds of the wiadriver fuzz target into seeds/wiadriver/: the answers a
device gives the control panel's three WIA lists (device settings, the default template
with its valid-value vectors, a deletion name), one property after another as the target
reads them."""
import os
import struct

def number(n):
    return b"\x01" + struct.pack("<i", n)

def text(s):
    units = s.encode("utf-16-le")
    return b"\x02" + struct.pack("<H", len(units) // 2) + units

def vector(values):
    return b"\x03" + struct.pack("<H", len(values)) + b"".join(struct.pack("<i", v) for v in values)

device = text("127.0.0.1") + text("Software\\Orvel\\Scan\\0001") + number(1) + number(0)
template = (number(3) + number(2) + number(1) + number(0) + number(10) + number(0) + number(0) + number(0)
            + text("alice_ORVELPC_WIA") + vector([0, 2, 3]) + vector([0, 1, 2, 3]) + vector([0, 1, 2, 3, 4, 5, 6])
            + vector([0]) + vector(list(range(23))) + vector([0, 1]))
seeds = {
    "plain": device + template + text("alice_ORVELPC_WIA"),
    "long-texts": text("h" * 300) + text("k" * 600) + number(0) + number(1) + template + text("n" * 256),
    "kinds-swapped": vector([1, 2]) + number(7) + text("x") + text("y") + template[::-1][:40],
}
here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds", "wiadriver")
os.makedirs(here, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
