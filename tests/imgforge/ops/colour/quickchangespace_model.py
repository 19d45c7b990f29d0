#!/usr/bin/env python3
"""NumPy model of quickchangespace's interpolation, for quickchangespace_test.cpp.

Usage: quickchangespace_model.py CASES OUTFILE

The test writes each case: the grid ("inputs" axes of "size" nodes, positions per axis in
block "positions" as little-endian doubles, axis after axis), the node values (block
"nodes": "outputs" bytes per node, first axis slowest, as changespace made them) and the
pixels (block "in": "inputs" bytes each). The model interpolates every pixel through the
grid as the tetrahedral rule does: within its cell, the path from the low corner to the
high one takes the axes in order of falling fraction, each step adding that axis's
difference; for four inputs the same walk through the 4-cube (its simplices). Block "out"
holds the results rounded half up.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'support'))
import opcases  # noqa: E402


def interpolate(pixels, positions, nodes, size, n, m):
    out = np.zeros((len(pixels), m))
    strides = [size ** (n - 1 - a) for a in range(n)]
    for p, px in enumerate(pixels):
        cell, frac = [], []
        for a in range(n):
            pos = positions[a]
            v = float(px[a])
            i = int(np.searchsorted(pos, v, side='right') - 1)
            i = min(max(i, 0), size - 2)
            cell.append(i)
            frac.append((v - pos[i]) / (pos[i + 1] - pos[i]))
        order = sorted(range(n), key=lambda a: -frac[a])
        idx = sum(cell[a] * strides[a] for a in range(n))
        value = nodes[idx].astype(float).copy()
        for a in order:
            nxt = idx + strides[a]
            value += frac[a] * (nodes[nxt].astype(float) - nodes[idx].astype(float))
            idx = nxt
        out[p] = value
    return np.clip(np.floor(out + 0.5), 0, 255)


def main():
    cases = opcases.read(sys.argv[1])
    for c in cases:
        n, m, size = int(c['inputs']), int(c['outputs']), int(c['size'])
        positions = np.frombuffer(c.data['positions'], '<f8').reshape(n, size)
        nodes = np.frombuffer(c.data['nodes'], np.uint8).reshape(-1, m)
        pixels = np.frombuffer(c.data['in'], np.uint8).reshape(-1, n)
        c.data['out'] = interpolate(pixels, positions, nodes, size, n, m).astype(np.uint8).tobytes()
    opcases.write(sys.argv[2], cases)


if __name__ == '__main__':
    main()
