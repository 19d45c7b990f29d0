#!/usr/bin/python3
"""Turned pages for the orientation tests.

  imginfo_pages.py rotate IN OUT W H K
      IN holds W x H bytes; writes OUT: numpy.rot90(page, K) (K quarter turns
      counterclockwise), row by row.
"""
import sys

import numpy as np

if __name__ == "__main__":
    w, h, k = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
    page = np.fromfile(sys.argv[2], np.uint8).reshape(h, w)
    np.ascontiguousarray(np.rot90(page, k)).tofile(sys.argv[3])
