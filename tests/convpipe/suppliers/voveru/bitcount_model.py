#!/usr/bin/python3
"""Set bits of masked row segments and of raster rectangles, as the judge of the counters.

Usage: bitcount_model.py DIR
DIR/segments.bin holds records of little-endian 32-bit words: n, first-word mask,
last-word mask, then n words. For each record one count goes to DIR/segments.txt: the
set bits of the words, word 0 under the first mask and word n - 1 under the last (both
on the one word when n is 1), by numpy.unpackbits.
DIR/rects.bin, when present, holds records: stride in words, rows, start bit, bit span,
then rows x stride words; for each one line goes to DIR/rects.txt: the set bits of bits
[start, start + span) of every row, the row's words read most significant bit first.
"""
import os
import sys

import numpy as np


def popcount(words):
    return int(np.unpackbits(np.asarray(words, dtype=">u4").view(np.uint8)).sum())


def segments(d):
    data = np.fromfile(os.path.join(d, "segments.bin"), dtype="<u4")
    out, i = [], 0
    while i < len(data):
        n, first, last = int(data[i]), int(data[i + 1]), int(data[i + 2])
        words = data[i + 3:i + 3 + n].copy()
        words[-1] &= np.uint32(last)
        words[0] &= np.uint32(first)
        out.append(popcount(words))
        i += 3 + n
    with open(os.path.join(d, "segments.txt"), "w") as f:
        f.write("".join("%d\n" % c for c in out))


def rects(d):
    path = os.path.join(d, "rects.bin")
    if not os.path.exists(path):
        return
    data = np.fromfile(path, dtype="<u4")
    out, i = [], 0
    while i < len(data):
        stride, rows, start, span = (int(v) for v in data[i:i + 4])
        words = data[i + 4:i + 4 + stride * rows].reshape(rows, stride)
        bits = np.unpackbits(words.astype(">u4").view(np.uint8), axis=1)
        out.append(int(bits[:, start:start + span].sum()))
        i += 4 + stride * rows
    with open(os.path.join(d, "rects.txt"), "w") as f:
        f.write("".join("%d\n" % c for c in out))


segments(sys.argv[1])
rects(sys.argv[1])
