#!/usr/bin/python3
"""Reads an info stream file (its text header, then its entries) as a caller of the
enhancement analysis would: the "Info" section's "field-N" descriptions ("name:COUNTtype",
types f = 8-byte double, i = 4-byte integer, c = character) laid one after another, host
order. Prints for every field "name offset count type" and its first value (text for c).

aie_record.py FILE"""
import re
import struct
import sys

SIZES = {"f": 8, "i": 4, "c": 1}


def main():
    blob = open(sys.argv[1], "rb").read()
    end = blob.index(b"[End]") + len(b"[End]")
    text = blob[:end].decode("ascii")
    assert blob[end:end + 2] == b"\x0c\n"
    data = blob[end + 2:]
    fields = {}
    section = None
    for line in text.splitlines():
        m = re.match(r"\s*\[(\w+)\]", line)
        if m:
            section = m.group(1)
            continue
        m = re.match(r"\s*field-(\d+)\s*:\s*(.*)$", line)
        if section == "Info" and m:
            # A quoted text whose value is itself a quoted description.
            fields[int(m.group(1))] = m.group(2).replace('\\"', '"').strip('"')
    offset = 0
    for k in range(len(fields)):
        name, spec = fields[k].split(":")
        m = re.match(r"(\d*)([fic]+)$", spec)
        count = int(m.group(1)) if m.group(1) else len(m.group(2))
        kind = spec[-1]
        if kind == "c":
            value = data[offset:offset + count].split(b"\0")[0].decode("ascii")
        else:
            value = struct.unpack_from("=" + ("d" if kind == "f" else "i"), data, offset)[0]
        print(name, offset, count, kind, value)
        offset += count * SIZES[kind]
    print("size", offset, len(data))


if __name__ == "__main__":
    main()
