#!/usr/bin/env python3
"""Independent model of the formatting chains the automatic formatting inserts, for
autoformat_test.cpp, built from the codec tests' models of depth conversion and layout.

usage: autoformat_model.py CASES SEED
  writes CASES (tests/support/opcases.py), one case named for each below with "pixels" and
  "lines", its block "in" a random image of PIXELS x LINES in the case's input layout and
  "out" what the chain must make of it:
  grey12_to16        one 12-bit part, converted to 16 bits
  rgb8_to16_pixel    three 8-bit parts in scanline interleave, converted to 16 bits, then
                     pixel-interleaved
  grey8_pad4         one 8-bit part, lines padded with zero bytes to 4 bytes
  rgbo_drop_omega    three 8-bit image parts and one 8-bit omega part, the omega deleted
  rgb_pixel_to_scan  three 8-bit parts in pixel interleave, to scanline interleave
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'codecs'))
import convert_model  # noqa: E402
import layoutops_model  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'support'))
import opcases  # noqa: E402

PIXELS = 37  # crosses byte and word boundaries
LINES = 9


def scan_line(parts, depth):
    return b''.join(convert_model.pack_line(p.astype(np.int64), depth) for p in parts)


def pixel_line(parts, depth):
    return layoutops_model.pad_to(layoutops_model.pack(parts.T.ravel(), depth), layoutops_model.unit_bytes(depth))


CASES = ['grey12_to16', 'rgb8_to16_pixel', 'grey8_pad4', 'rgbo_drop_omega', 'rgb_pixel_to_scan']


def make_case(case, rng):
    src, dst = bytearray(), bytearray()
    for _ in range(LINES):
        if case == 'grey12_to16':
            v = rng.integers(0, 1 << 12, size=(1, PIXELS), dtype=np.int64)
            src += scan_line(v, 12)
            dst += scan_line(convert_model.convert(v, 12, 16), 16)
        elif case == 'rgb8_to16_pixel':
            v = rng.integers(0, 256, size=(3, PIXELS), dtype=np.int64)
            src += scan_line(v, 8)
            dst += pixel_line(convert_model.convert(v, 8, 16), 16)
        elif case == 'grey8_pad4':
            v = rng.integers(0, 256, size=(1, PIXELS), dtype=np.int64)
            src += scan_line(v, 8)
            dst += layoutops_model.pad_to(scan_line(v, 8), 4)
        elif case == 'rgbo_drop_omega':
            v = rng.integers(0, 256, size=(4, PIXELS), dtype=np.int64)
            src += scan_line(v, 8)
            dst += scan_line(v[:3], 8)
        elif case == 'rgb_pixel_to_scan':
            v = rng.integers(0, 256, size=(3, PIXELS), dtype=np.int64)
            src += pixel_line(v, 8)
            dst += scan_line(v, 8)
        else:
            sys.exit('unknown case ' + case)
    return opcases.Case(name=case, pixels=PIXELS, lines=LINES, data={'in': bytes(src), 'out': bytes(dst)})


def main():
    path, seed = sys.argv[1], int(sys.argv[2])
    rng = np.random.default_rng(seed)
    opcases.write(path, [make_case(case, rng) for case in CASES])


if __name__ == '__main__':
    main()
