#!/usr/bin/python3
"""The morphological level filter typed from its definition, as the judge of the filter.

Usage: level_model.py DIR
DIR/manifest holds lines "NAME W H LEVEL"; NAME.src holds W x H bytes (non-zero = set),
row by row. Writes NAME.exp, W x H bytes of 0 and 1.

Level n clears every set pixel inside an n x n square (anywhere, also partly outside the
image) whose one-pixel ring holds no set pixel, pixels outside the image counting as clear;
all squares of one size are judged on the same page. Sizes 1 .. LEVEL are applied in turn,
each to the result of the one before.
"""
import os
import sys

import numpy as np


def box_sums(a, k):
    """s[y, x] = sum of a[y:y+k, x:x+k] for every k x k window that fits in a."""
    c = np.zeros((a.shape[0] + 1, a.shape[1] + 1), np.int64)
    c[1:, 1:] = a.cumsum(0).cumsum(1)
    return c[k:, k:] - c[:-k, k:] - c[k:, :-k] + c[:-k, :-k]


def one_size(img, n):
    h, w = img.shape
    p = n + 1  # room for a square hanging n - 1 pixels out, and its ring
    pad = np.zeros((h + 2 * p, w + 2 * p), np.int64)
    pad[p:p + h, p:p + w] = img
    outer = box_sums(pad, n + 2)              # window at (y, x): ring top-left corner
    inner = box_sums(pad, n)[1:, 1:][:outer.shape[0], :outer.shape[1]]
    clear_ring = (outer - inner) == 0
    remove = np.zeros_like(pad, dtype=bool)
    for y, x in zip(*np.nonzero(clear_ring & (inner > 0))):
        remove[y + 1:y + 1 + n, x + 1:x + 1 + n] = True
    return img & ~remove[p:p + h, p:p + w]


def main():
    d = sys.argv[1]
    for line in open(os.path.join(d, "manifest")):
        name, w, h, level = line.split()
        w, h, level = int(w), int(h), int(level)
        img = np.fromfile(os.path.join(d, name + ".src"), dtype=np.uint8).reshape(h, w) != 0
        for n in range(1, level + 1):
            img = one_size(img, n)
        img.astype(np.uint8).tofile(os.path.join(d, name + ".exp"))


if __name__ == "__main__":
    main()
