#!/usr/bin/env python3
"""Pillow's BMP decode and encode of files, timed inside its own process (start-up
excluded), as our reader and writer read and write files.

  decode FILE N               the best seconds of N decodes of FILE's bytes
  encode RAW W H MODE N OUT   the best seconds of N encodes of the raw pixels (MODE L or
                              RGB) as BMP into the file OUT
"""
import io
import sys
import time

from PIL import Image


def best(n, f):
    t = float("inf")
    for _ in range(n):
        s = time.perf_counter()
        f()
        t = min(t, time.perf_counter() - s)
    return t


if sys.argv[1] == "decode":
    # From the bytes in memory: opened by path, Pillow maps an uncompressed file's rows
    # instead of decoding them.
    data = open(sys.argv[2], "rb").read()
    print(best(int(sys.argv[3]), lambda: Image.open(io.BytesIO(data)).load()))
else:
    raw, w, h, mode, n, out = sys.argv[2:8]
    im = Image.frombytes(mode, (int(w), int(h)), open(raw, "rb").read())
    print(best(int(n), lambda: im.save(out, "BMP")))
