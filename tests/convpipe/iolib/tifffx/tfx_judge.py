#!/usr/bin/env python3
"""What tifffile sees in a TIFF file, for the TIFF library's tests: one line per page
  page INDEX WIDTH LENGTH COMPRESSION PHOTOMETRIC FILLORDER ROWSPERSTRIP STRIPS
then one line per strip or tile, "strip INDEX J HEX", its stored bytes as hex, bit-reversed
when the page's FillOrder is 2 (what a reader must hand out)."""
import sys
import tifffile

REV = bytes(int("{:08b}".format(i)[::-1], 2) for i in range(256))

with open(sys.argv[1], "rb") as f:
    raw = f.read()
with tifffile.TiffFile(sys.argv[1]) as t:
    for i, page in enumerate(t.pages):
        tags = page.tags
        fill = tags["FillOrder"].value if "FillOrder" in tags else 1
        rps = tags["RowsPerStrip"].value if "RowsPerStrip" in tags else (
            tags["TileLength"].value if "TileLength" in tags else page.imagelength)
        offs, counts = page.dataoffsets, page.databytecounts
        print("page", i, page.imagewidth, page.imagelength, int(page.compression), int(page.photometric),
              int(fill), rps, len(offs))
        for j, (o, n) in enumerate(zip(offs, counts)):
            b = raw[o:o + n]
            if int(fill) == 2:
                b = b.translate(REV)
            print("strip", i, j, b.hex() or "-")
