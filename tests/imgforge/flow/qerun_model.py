#!/usr/bin/env python3
"""Independent model of operation chains for qerun_test.cpp: internal files written and
read by the format model (tests/support/intfile.py), pixels by the NumPy models of depth
conversion and line layout (tests/imgforge/codecs).

usage: qerun_model.py make DIR
  writes the input files and, per chain, DIR/<case>.want (the image the chain must give)
  and DIR/cases (tests/support/opcases.py), one case a chain: its "name" and its "command",
  the command's files named relative to DIR:
    grey12_to16    one 12-bit grey part converted to 16 bits
    rgb_to16_pixel RGB 8-bit parts converted to 16 bits, then pixel-interleaved
    bgr_pad4       RGB 8-bit, image parts 1 and 3 swapped, each line padded to 4 bytes
    grey_4_to_8    8-bit grey through 4 bits and back
  and g8.int (8-bit grey; g8b.int a second one) with g4_want.tif: the convert model's 1-bit page of it as an
  uncompressed TIFF (bits as stored, 1 black), for the coded chain.
usage: qerun_model.py same WANT GOT
  exit 0 when both internal files hold the same layout and scanlines, else prints both.
usage: qerun_model.py g4tiff INT TIFF
  wraps the coded data of a "ccitt-g4" internal file into a one-strip TIFF.
"""
import os
import struct
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', '..', 'support'))
sys.path.insert(0, os.path.join(HERE, '..', 'codecs'))
import convert_model  # noqa: E402
import intfile  # noqa: E402
import layoutops_model  # noqa: E402
import opcases  # noqa: E402

PIXELS = 37  # crosses byte and word boundaries
LINES = 23   # more than three chunks of 7 lines


def separations(parts, depth):
    """One line of each part, packed, each padded to its unit."""
    return [convert_model.pack_line(p.astype(np.int64), depth) for p in parts]


def image(planes, depth, color, interleave='scanline', pad=1):
    """planes: parts x LINES x PIXELS integers."""
    data = bytearray()
    bytes_sl = None
    for y in range(LINES):
        if interleave == 'pixel':
            line = layoutops_model.pad_to(layoutops_model.pack(planes[:, y, :].T.ravel(), depth),
                                          layoutops_model.unit_bytes(depth))
            line = layoutops_model.pad_to(line, pad)
            seps = [line]
        else:
            seps = [layoutops_model.pad_to(s, pad) for s in separations(planes[:, y, :], depth)]
        bytes_sl = [len(s) for s in seps]
        data += b''.join(seps)
    parts = (planes.shape[0], 0, 0)
    img = intfile.Image(PIXELS, LINES, parts, [depth] * planes.shape[0], interleave=interleave,
                        color=color, data=bytes(data))
    if interleave != 'pixel':
        img.bytes = bytes_sl
    return img


def tiff(path, width, height, strip, compression, photometric=0):
    """A little-endian one-strip 1-bit TIFF."""
    entries = [(256, 3, 1, width), (257, 3, 1, height), (258, 3, 1, 1), (259, 3, 1, compression),
               (262, 3, 1, photometric), (273, 4, 1, 0), (277, 3, 1, 1), (278, 3, 1, height),
               (279, 4, 1, len(strip))]
    ifd_at = 8
    data_at = ifd_at + 2 + 12 * len(entries) + 4
    out = bytearray(b'II*\x00' + struct.pack('<I', ifd_at))
    out += struct.pack('<H', len(entries))
    for tag, kind, count, value in entries:
        if tag == 273:
            value = data_at
        if kind == 3:
            out += struct.pack('<HHIHH', tag, kind, count, value, 0)
        else:
            out += struct.pack('<HHII', tag, kind, count, value)
    out += struct.pack('<I', 0)
    out += strip
    with open(path, 'wb') as f:
        f.write(out)


def make(out):
    rng = np.random.default_rng(41)
    cases = []

    g12 = rng.integers(0, 1 << 12, size=(1, LINES, PIXELS))
    intfile.write_file(os.path.join(out, 'g12.int'), image(g12, 12, 'grayLinear'))
    want = image(convert_model.convert(g12, 12, 16), 16, 'grayLinear')
    intfile.write_file(os.path.join(out, 'grey12_to16.want'), want)
    cases.append(('grey12_to16', 'convert -to 16 -infile g12.int -outfile grey12_to16.got'))

    rgb = rng.integers(0, 256, size=(3, LINES, PIXELS))
    intfile.write_file(os.path.join(out, 'rgb8.int'), image(rgb, 8, 'rgbLinear'))
    want = image(convert_model.convert(rgb, 8, 16), 16, 'rgbLinear', interleave='pixel')
    intfile.write_file(os.path.join(out, 'rgb_to16_pixel.want'), want)
    cases.append(('rgb_to16_pixel',
                  'convert -to 16 -infile rgb8.int : interleave -pixel -outfile rgb_to16_pixel.got'))

    want = image(rgb[::-1], 8, 'rgbLinear', pad=4)
    intfile.write_file(os.path.join(out, 'bgr_pad4.want'), want)
    cases.append(('bgr_pad4', 'channel -command "Swap Image 1 Image 3" -infile rgb8.int : '
                              'pad -bytes 4 -outfile bgr_pad4.got'))

    g8 = rng.integers(0, 256, size=(1, LINES, PIXELS))
    g8[0, 0, :8] = [0, 127, 128, 255, 0, 255, 0, 255]
    intfile.write_file(os.path.join(out, 'g8.int'), image(g8, 8, 'grayLinear'))
    want = image(convert_model.convert(convert_model.convert(g8, 8, 4), 4, 8), 8, 'grayLinear')
    intfile.write_file(os.path.join(out, 'grey_4_to_8.want'), want)
    cases.append(('grey_4_to_8', 'convert -to 4 -infile g8.int : convert -to 8 -outfile grey_4_to_8.got'))

    g8b = rng.integers(0, 256, size=(1, LINES, PIXELS))
    intfile.write_file(os.path.join(out, 'g8b.int'), image(g8b, 8, 'grayLinear'))

    bits = convert_model.convert(g8, 8, 1)[0]
    strip = b''.join(convert_model.pack_line(row.astype(np.int64), 1) for row in bits)
    tiff(os.path.join(out, 'g4_want.tif'), PIXELS, LINES, strip, 1)

    opcases.write(os.path.join(out, 'cases'), [opcases.Case(name=name, command=command) for name, command in cases])


def same(want_path, got_path):
    want, got = intfile.read_file(want_path), intfile.read_file(got_path)
    keys = lambda i: (i.color, i.parts, i.pixels, i.scanlines, list(i.bits), i.interleave, i.data)  # noqa: E731
    if keys(want) == keys(got):
        return 0
    for name, i in (('want', want), ('got', got)):
        print(name, i.color, i.parts, i.pixels, i.scanlines, list(i.bits), i.interleave, len(i.data),
              i.data[:16].hex())
    return 1


def g4tiff(int_path, tif_path):
    with open(int_path, 'rb') as f:
        blob = f.read()
    sections, at = intfile.parse_header(blob)
    data = blob[at:]
    if intfile.field(sections, 'Compression', 'compressors') != 'ccitt-g4':
        print('not a ccitt-g4 file')
        return 1
    width = int(intfile.field(sections, 'Raster', 'pixels'))
    height = int(intfile.field(sections, 'Raster', 'scanlines'))
    tiff(tif_path, width, height, data, 4)
    return 0


def main(argv):
    if len(argv) == 3 and argv[1] == 'make':
        os.makedirs(argv[2], exist_ok=True)
        make(argv[2])
        return 0
    if len(argv) == 4 and argv[1] == 'same':
        return same(argv[2], argv[3])
    if len(argv) == 4 and argv[1] == 'g4tiff':
        return g4tiff(argv[2], argv[3])
    print(__doc__)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv))
