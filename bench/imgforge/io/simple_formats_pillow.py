#!/usr/bin/env python3
"""Pillow's PCX decode of a file, timed inside its own process (start-up excluded).

  simple_formats_pillow.py FILE N   the best seconds of N decodes of FILE's bytes
"""
import io
import sys
import time

from PIL import Image

data = open(sys.argv[1], "rb").read()
best = float("inf")
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    Image.open(io.BytesIO(data)).load()
    best = min(best, time.perf_counter() - start)
print(best)
