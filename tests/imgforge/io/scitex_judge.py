#!/usr/bin/python3
"""Judge of the Scitex tests: files typed from the layouts, and NumPy decodes of them.

  make old FILE          a CT file of the old layout (the 256-byte parameter block, data
                         at byte 256): 2 separations of 5 x 3; FILE.expect holds the rows
                         as readct delivers them (complemented, pad bytes dropped).
  make lw FILE SEPS [nomask]
                         an LW file of SEPS separations (1 or 4), 6 x 4 pixels, four colours
                         of which one is 224 in every separation; FILE.expect holds the
                         NumPy decode (complemented separations, then the mask row; with
                         nomask as readlw's "nomask:" gives it, without the mask row).
  make lwpairs FILE      the pairs (0,0) (5,3) (0,0) (0,0) (2,4) (0,0) over colours 5 and 2
                         in one separation, width 6, height 2; FILE.expect as for lw.
"""
import struct
import sys

import numpy as np


def text_field(value, width):
    return (b"%+0" + str(width).encode() + b"d") % value


def params(seps, width, height, third):
    p = bytearray(1024)
    p[0], p[1] = 1, seps
    struct.pack_into("<H", p, 2, (1 << seps) - 1)
    p[4:18] = b"+.10000000E+01"
    p[18:32] = b"+.10000000E+01"
    p[32:44] = text_field(height, 12)
    p[44:56] = text_field(width, 12)
    p[56] = third
    return p


def old_ct():
    w, h, seps = 5, 3, 2
    stored = np.fromfunction(lambda y, s, x: (x * 41 + y * 13 + s * 90) % 256, (h, seps, w), dtype=int).astype(np.uint8)
    padded = np.zeros((h, seps, w + 1), np.uint8)
    padded[:, :, :w] = stored
    padded[:, :, w] = 0x5A
    data = bytes(params(seps, w, h, 0)[:256]) + padded.tobytes()
    return data, (255 - stored).tobytes()


def lw_file(seps, width, height, colours, pairs):
    head = bytearray(1024)
    head[0:80] = b"lw made by the judge".ljust(80)
    head[80:82] = b"LW"
    table = bytearray()
    for index, values in colours:
        rec = bytearray(18)
        rec[0] = index
        rec[2:2 + seps] = bytes(values)
        table += rec
    body = bytes(v for pair in pairs for v in pair)
    return bytes(head) + bytes(params(seps, width, height, len(colours))) + bytes(table) + body


def lw_decode(seps, width, height, colours, pairs, nomask=False):
    """The rows readlw delivers: separations complemented, a mask row when a colour is 224
    in every separation (0 there, 255 for the others); pixels no run covers stay 0."""
    values = {i: np.array(v, dtype=np.int32) for i, v in colours}
    clear = {i for i, v in colours if all(x == 224 for x in v)}
    mask = bool(clear) and not nomask
    planes = seps + (1 if mask else 0)
    out = np.zeros((height, planes, width), np.uint8)
    line, x, toggle = 0, 0, False
    for index, run in pairs:
        if (index, run) == (0, 0):
            if toggle:
                line += 1
            toggle = not toggle
            x = 0
            continue
        if line >= height:
            break
        end = min(x + run, width)
        if not mask or index not in clear:
            out[line, :seps, x:end] = (255 - values[index])[:, None]
        if mask:
            out[line, seps, x:end] = 0 if index in clear else 255
        x += run
    return out.tobytes()


def lw(seps, nomask):
    w, h = 6, 4
    colours = [(1, [10] * seps), (2, [224] * seps), (7, [200, 30, 0, 90][:seps]), (9, [224, 224, 224, 0][:seps] if seps == 4 else [5])]
    pairs = []
    for y in range(h):
        pairs.append((0, 0))
        row = [(1, 2), (2, 1), (7, 2), (9, 1)] if y % 2 == 0 else [(7, 1), (2, 3), (1, 4)]  # the last run passes the row
        pairs += row
        pairs.append((0, 0))
    return lw_file(seps, w, h, colours, pairs), lw_decode(seps, w, h, colours, pairs, nomask)


def lw_pairs():
    colours = [(5, [30]), (2, [200])]
    pairs = [(0, 0), (5, 3), (0, 0), (0, 0), (2, 4), (0, 0)]
    return lw_file(1, 6, 2, colours, pairs), lw_decode(1, 6, 2, colours, pairs)


def main():
    kind, path = sys.argv[2], sys.argv[3]
    if kind == "old":
        data, expect = old_ct()
    elif kind == "lw":
        data, expect = lw(int(sys.argv[4]), len(sys.argv) > 5 and sys.argv[5] == "nomask")
    elif kind == "lwpairs":
        data, expect = lw_pairs()
    else:
        sys.exit("unknown kind")
    with open(path, "wb") as f:
        f.write(data)
    with open(path + ".expect", "wb") as f:
        f.write(expect)


if __name__ == "__main__":
    main()
