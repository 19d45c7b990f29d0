#!/usr/bin/env python3
"""What each JPEG row layout puts into a caller's rows, for the raster decoder's tests:
  layout_model.py PNM LAYOUT ROWBYTES
reads djpeg's decoding (P6 for layouts 1 to 3, P5 for 4 to 7) and prints, for every row
and channel, "ROW CHANNEL HEX" of ROWBYTES bytes, the rows having held 0xAA before."""
import sys

import numpy as np

path, layout, row_bytes = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
data = open(path, "rb").read()
parts = data.split(maxsplit=4)
w, h = int(parts[1]), int(parts[2])
comps = 3 if parts[0] == b"P6" else 1
img = np.frombuffer(parts[4][: w * h * comps], np.uint8).reshape(h, w, comps)
swapped = np.arange(row_bytes) ^ 3  # byte x of a plain row lies at x ^ 3 in raster order
for y in range(h):
    px = img[y]
    if layout in (1, 4):
        outs = [px.reshape(-1)]
    elif layout in (2, 3):
        outs = [px[:, c] for c in range(3)]
    elif layout == 5:
        outs = [px[:, 0]]
    else:
        g = px[:, 0].astype(np.int64)
        packed = []
        for j in range(0, w, 2):
            low = g[j + 1] >> 4 if j + 1 < w else (0xA if layout == 6 else 0)
            packed.append((g[j] & 0xF0) | low)
        outs = [np.array(packed, np.uint8)]
    for c, o in enumerate(outs):
        row = np.full(row_bytes, 0xAA, np.uint8)
        if layout in (3, 5, 7):
            row[swapped[: len(o)]] = o
        else:
            row[: len(o)] = o
        print(y, c, row.tobytes().hex())
