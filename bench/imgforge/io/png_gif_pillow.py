#!/usr/bin/env python3
"""Pillow's PNG and GIF decode and encode, timed inside its own process (start-up
excluded), beside our readers and writers.

  decode FILE N                   the best seconds of N decodes of FILE's bytes
  encode RAW W H MODE N OUT FMT   the best seconds of N encodes of the raw pixels (MODE L,
                                  RGB, 1 or P) as FMT (PNG or GIF) into the file OUT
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
    data = open(sys.argv[2], "rb").read()
    print(best(int(sys.argv[3]), lambda: Image.open(io.BytesIO(data)).load()))
else:
    raw, w, h, mode, n, out, fmt = sys.argv[2:9]
    im = Image.frombytes(mode, (int(w), int(h)), open(raw, "rb").read())
    if mode == "P":
        im.putpalette([v for i in range(256) for v in (i, 255 - i, (i * 7) & 255)])
    print(best(int(n), lambda: im.save(out, fmt)))
