#!/usr/bin/python3
"""City-block distances to the nearest seed, as an independent judge of grey propagation.

Usage: greyprop_model.py SEEDS WIDTH HEIGHT OUT
SEEDS holds WIDTH x HEIGHT bytes, row by row, 1 for a seed and 0 elsewhere. OUT receives
the distance of every pixel from scipy.ndimage.distance_transform_cdt with the taxicab
metric, as little-endian 32-bit integers in the same order.
"""
import sys

import numpy as np
from scipy import ndimage

path, w, h, out = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
seeds = np.fromfile(path, dtype=np.uint8).reshape(h, w) != 0
# The transform measures each non-zero element's distance to the nearest zero one.
dist = ndimage.distance_transform_cdt(~seeds, metric="taxicab")
dist.astype("<i4").tofile(out)
