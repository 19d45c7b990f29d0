#!/usr/bin/python3
"""The weight of a near-blank page, as the judge of the blank-page test.

Usage: blank_model.py DIR
DIR/manifest holds lines "NAME W H DPI"; NAME.src holds W x H bytes (non-zero = black).
Writes NAME.exp: "WEIGHT LIMIT INNER_W INNER_H", the weight as float32 would hold it.

Margins of 3 x DPI // 10 on every side (none when they leave no inner area); isolated
pixels (a set pixel with its 8 neighbours clear) and isolated horizontal and vertical
pairs (two set pixels with the ring around them clear) removed in that order, outside
the inner area counting as clear; then the 8-connected components of scipy.ndimage.label
with a box of at least 2 x 2 weigh max(max(bw, bh)^2, min(bw, bh) x pixels) x (runs /
bh)^3, summed in float32 in the order the component walk delivers them (by the row after
the last row, then the rightmost run's column in that row), nothing more being added once
the sum passes the limit INNER_W x INNER_H x float32(0.00066844921).
"""
import os
import sys

import numpy as np
from scipy import ndimage


def shifted(img, dx, dy):
    h, w = img.shape
    out = np.zeros_like(img)
    ys, ye = max(0, -dy), min(h, h - dy)
    xs, xe = max(0, -dx), min(w, w - dx)
    if ys < ye and xs < xe:
        out[ys:ye, xs:xe] = img[ys + dy:ye + dy, xs + dx:xe + dx]
    return out


def remove_isolated(img, hits):
    """Clears every group of set pixels at the offsets `hits` whose ring is clear."""
    hx = [x for x, _ in hits]
    hy = [y for _, y in hits]
    ring = [(x, y) for y in range(min(hy) - 1, max(hy) + 2) for x in range(min(hx) - 1, max(hx) + 2)
            if (x, y) not in hits]
    found = np.ones_like(img)
    for x, y in hits:
        found &= shifted(img, x, y)
    for x, y in ring:
        found &= ~shifted(img, x, y)
    opened = np.zeros_like(img)
    for x, y in hits:
        opened |= shifted(found, -x, -y)
    return img & ~opened


def weigh(img, limit):
    labels, n = ndimage.label(img, structure=np.ones((3, 3), bool))
    if n == 0:
        return np.float32(0)
    starts = img.copy()
    starts[:, 1:] &= ~img[:, :-1]
    runs = np.bincount(labels[starts], minlength=n + 1)[1:]
    area = np.bincount(labels.ravel(), minlength=n + 1)[1:]
    order = []
    for k, (ys, xs) in enumerate(ndimage.find_objects(labels)):
        last = labels[ys.stop - 1, xs] == k + 1
        order.append((ys.stop, xs.start + int(np.nonzero(last)[0].max()), k,
                      xs.stop - xs.start, ys.stop - ys.start))
    order.sort()
    total = np.float32(0)
    for _, _, k, bw, bh in order:
        if bw < 2 or bh < 2 or total > limit:
            continue
        f = max(max(bw, bh) ** 2, min(bw, bh) * int(area[k]))
        q = float(runs[k]) / bh
        total = np.float32(float(total) + f * q * q * q)
    return total


def main():
    d = sys.argv[1]
    for line in open(os.path.join(d, "manifest")):
        name, w, h, dpi = line.split()
        w, h, dpi = int(w), int(h), int(dpi)
        img = np.fromfile(os.path.join(d, name + ".src"), dtype=np.uint8).reshape(h, w) != 0
        mx = my = 3 * dpi // 10
        if w <= 2 * mx or h <= 2 * my:
            mx = my = 0
        inner = img[my:h - my, mx:w - mx]
        for hits in ([(0, 0)], [(0, 0), (1, 0)], [(0, 0), (0, 1)]):
            inner = remove_isolated(inner, hits)
        limit = np.float32(float(inner.size) * float(np.float32(0.00066844921)))
        total = weigh(inner, limit)
        with open(os.path.join(d, name + ".exp"), "w") as f:
            f.write("%.9g %.9g %d %d\n" % (total, limit, inner.shape[1], inner.shape[0]))


main()
