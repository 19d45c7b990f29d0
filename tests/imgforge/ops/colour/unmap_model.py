#!/usr/bin/env python3
"""NumPy model of unmap: mapped images of 1, 2, 4 and 8 bits back to 8-bit colour.

Usage: unmap_model.py CASEFILE

Each case gives the index depth, width, lines, the map ("values" rows, "channels"), the
transparent index (-1 for none), the mask part (its depth, 0 for none), the interleave
(0 scanline, 1 pixel) and the "pixel:" flag; "in" holds the lines as the engine lays them
without alignment (each plane packed most significant bits first, whole bytes a line),
"out" what unmap must make of them.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def pack(samples, bits):
    """Samples (one line) packed most significant bits first into whole bytes."""
    out = np.zeros((len(samples) * bits + 7) // 8, dtype=np.uint8)
    for i, v in enumerate(samples):
        bit = i * bits
        out[bit // 8] |= (int(v) << (8 - bits - bit % 8)) & 0xFF
    return out


def unmap(case, idx, mask):
    """idx, mask: arrays lines x width of samples; returns the output bytes."""
    bits, width, lines = case["bits"], case["width"], case["lines"]
    ch = case["channels"]
    values = np.array(case["values"], dtype=np.int64).reshape(-1, ch)
    n = len(values)
    t = case["transparency"] >= 0 and case["maskbits"] == 0
    cols = ch + (1 if t else 0)
    table = np.zeros((1 << bits, cols), dtype=np.int64)
    for i in range(min(1 << bits, n)):
        table[i, :ch] = values[i] & 0xFF
        if t:
            table[i, ch] = 0 if i == case["transparency"] else 255
    pixel_out = case["interleave"] == 1 or (case["maskbits"] == 0 and case["pixel"])
    rows = []
    for y in range(lines):
        colours = table[idx[y]]  # width x cols
        if pixel_out:
            line = [colours]
            if case["maskbits"]:
                top = (1 << bits) - 1
                line.append((mask[y] * 255 // top).reshape(-1, 1))
            rows.append(np.concatenate(line, axis=1).astype(np.uint8).ravel())
        else:
            planes = [colours[:, c].astype(np.uint8) for c in range(cols)]
            if case["maskbits"]:
                planes.append(pack(mask[y], case["maskbits"]))
            rows.append(np.concatenate(planes))
    return np.concatenate(rows).tobytes()


def layout_in(case, idx, mask):
    rows = []
    for y in range(case["lines"]):
        if case["interleave"] == 1:
            samples = np.stack([idx[y], mask[y]], axis=1).ravel() if case["maskbits"] else idx[y]
            rows.append(pack(samples, case["bits"]))
        else:
            rows.append(pack(idx[y], case["bits"]))
            if case["maskbits"]:
                rows.append(pack(mask[y], case["maskbits"]))
    return np.concatenate(rows).tobytes()


def main():
    rng = np.random.default_rng(11)
    cases = []

    def add(name, bits, width, lines, entries, channels=3, transparency=-1, maskbits=0, interleave=0, pixel=0,
            model="rgbLinear"):
        values = rng.integers(0, 256, size=entries * channels)
        values[0] = 300  # only the low byte counts
        c = opcases.Case(name=name, bits=bits, width=width, lines=lines, channels=channels,
                         values=[int(v) for v in values], transparency=transparency, maskbits=maskbits,
                         interleave=interleave, pixel=pixel, model=model)
        idx = rng.integers(0, 1 << bits, size=(lines, width))
        mdepth = bits if interleave == 1 else maskbits
        mask = rng.integers(0, 1 << mdepth, size=(lines, width)) if maskbits else np.zeros((lines, width), int)
        fields = dict(c.fields)
        c.data["in"] = layout_in(fields, idx, mask)
        c.data["out"] = unmap(fields, idx, mask)
        cases.append(c)

    for bits in (1, 2, 4, 8):
        for width in (13, 37, 64):
            add(f"{bits} bits, {width} wide", bits, width, 11, min(1 << bits, 200))
    add("4 bits odd width, map of 5 entries", 4, 33, 9, 5)
    add("8 bits, indices past a map of 40", 8, 29, 10, 40)
    add("transparency 5 without a mask", 8, 31, 12, 16, transparency=5)
    add("transparency 5, 4 bits, map of 9", 4, 17, 8, 9, transparency=5)
    add("transparency 1, planar 2 bits", 2, 21, 7, 4, transparency=1)
    add("pixel: on a bare index plane", 8, 23, 9, 100, pixel=1)
    add("pixel: on 2 bits with transparency", 2, 19, 9, 4, pixel=1, transparency=2)
    add("pixel: with an 8-bit mask keeps planes", 8, 23, 9, 100, pixel=1, maskbits=8)
    add("scanline with a 1-bit mask", 4, 35, 9, 16, maskbits=1)
    add("transparency ignored under a mask", 8, 15, 6, 20, maskbits=8, transparency=3)
    add("pixel interleave with a 4-bit mask", 4, 27, 9, 16, maskbits=4, interleave=1)
    add("pixel interleave with a 1-bit mask", 1, 29, 9, 2, maskbits=1, interleave=1)
    add("pixel interleave with a 2-bit mask", 2, 15, 9, 4, maskbits=2, interleave=1)
    add("one-channel grey map", 8, 25, 9, 256, channels=1, model="grayLinear")
    add("four-channel cmyk map", 4, 17, 9, 16, channels=4, model="cmykLinear")
    # Lines of whole 64-pixel blocks and tails, planar in groups of three columns (one,
    # three, four and five), bare pixel rows stored whole past the line's last eight bytes.
    add("8 bits, 200 wide", 8, 200, 5, 256)
    add("1 bit, 141 wide", 1, 141, 4, 2)
    add("2 bits, 130 wide, transparency: four columns", 2, 130, 4, 4, transparency=2)
    add("cmyk map with transparency, 150 wide: five columns", 8, 150, 4, 256, channels=4, transparency=7,
        model="cmykLinear")
    add("one-channel grey map, 4 bits, 97 wide", 4, 97, 4, 16, channels=1, model="grayLinear")
    add("pixel: 8 bits, 150 wide", 8, 150, 4, 256, pixel=1)
    add("pixel: cmyk with transparency, 2 bits, 77 wide", 2, 77, 4, 4, channels=4, transparency=1, pixel=1,
        model="cmykLinear")
    add("pixel: eight channels and transparency", 4, 45, 3, 16, channels=8, transparency=3, pixel=1,
        model="MultiPart")
    add("pixel: one-channel map, 5 wide", 8, 5, 3, 256, channels=1, pixel=1, model="grayLinear")
    opcases.write(sys.argv[1], cases)


if __name__ == "__main__":
    main()
