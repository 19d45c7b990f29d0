"""NumPy model of the rank-order reduction of 1-bit rasters.

Reads manifest.txt from the folder given. Lines:
  case <name> <width> <height> <levels> <t1> <t2> <t3> <t4>
      name.src holds width x height pixels (one byte each, 0 or 1, row by row). Each of
      the first `levels` levels keeps the whole 2 x 2 blocks of the raster before it (an
      odd last column or row is dropped) and sets a pixel when at least t of the block's
      four pixels are set; a threshold outside 1..3 counts as 4 (all four). Writes
      name.exp, the output pixels one byte each, row by row.

usage: rankreduce_model.py <folder>
"""
import os
import sys
import numpy as np


def level(a, t):
    h, w = a.shape[0] // 2 * 2, a.shape[1] // 2 * 2
    a = a[:h, :w].astype(np.int32)
    n = a[0::2, 0::2] + a[0::2, 1::2] + a[1::2, 0::2] + a[1::2, 1::2]
    return (n >= (t if 1 <= t <= 3 else 4)).astype(np.uint8)


def main(folder):
    with open(os.path.join(folder, "manifest.txt")) as f:
        for line in f:
            p = line.split()
            if not p or p[0] != "case":
                continue
            name = p[1]
            w, h, levels = int(p[2]), int(p[3]), int(p[4])
            ts = [int(v) for v in p[5:9]]
            a = np.fromfile(os.path.join(folder, name + ".src"), dtype=np.uint8).reshape(h, w)
            for k in range(levels):
                a = level(a, ts[k])
            a.astype(np.uint8).tofile(os.path.join(folder, name + ".exp"))


if __name__ == "__main__":
    main(sys.argv[1])
