"""NumPy model of the threshold-by-map row kernels.

Reads manifest.txt from the folder given; each line "name kind width" names name.a and
name.b (width uint8 pixels each, in pixel order) and name.map (256 bytes), and writes
name.exp: the output row as little-endian uint32 words, 32 pixels a word with the first
pixel in the most significant bit and 0 after the last, for
  plain     bit = b < map[a]
  swapped   bit = map[b] < a

usage: threshmap_model.py <folder>
"""
import os
import sys
import numpy as np


def main():
    folder = sys.argv[1]
    with open(os.path.join(folder, "manifest.txt")) as f:
        lines = [l.split() for l in f if l.strip()]
    for name, kind, width in lines:
        width = int(width)
        read = lambda ext: np.fromfile(os.path.join(folder, name + ext), dtype=np.uint8).astype(np.int64)
        a, b, t = read(".a")[:width], read(".b")[:width], read(".map")
        bits = (b < t[a]) if kind == "plain" else (t[b] < a)
        words = (width + 31) // 32
        padded = np.zeros(words * 32, dtype=np.uint64)
        padded[:width] = bits
        weights = np.uint64(1) << np.arange(31, -1, -1, dtype=np.uint64)
        out = (padded.reshape(words, 32) * weights).sum(axis=1).astype("<u4")
        out.tofile(os.path.join(folder, name + ".exp"))


main()
