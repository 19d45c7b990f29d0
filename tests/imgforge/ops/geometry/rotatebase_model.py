"""NumPy model of the right-angle rotations, run by rotatebase_test.cpp.

Usage: rotatebase_model.py <folder>. The folder holds cases.txt, one case a line:
    <name> <mode> <bits per sample> <samples per pixel> <planes> <width> <height>
and <name>.in with the input lines (each plane's row packed, first pixel in the most
significant bits, rows padded to whole bytes). Writes <name>.out: the output lines the
same way, turned by numpy.rot90 or flipped by numpy.flip.
"""
import sys
from pathlib import Path

import numpy as np


def unpack(plane, width, bits, spp):
    """Rows of packed bytes -> array (height, width, pixel) of pixel units."""
    height = plane.shape[0]
    if bits * spp >= 8:
        return plane[:, : width * bits * spp // 8].reshape(height, width, bits * spp // 8)
    bitrows = np.unpackbits(plane, axis=1)[:, : width * bits * spp]
    return bitrows.reshape(height, width, bits * spp)


def pack(pixels, bits, spp):
    height, width = pixels.shape[:2]
    if bits * spp >= 8:
        return pixels.reshape(height, -1)
    return np.packbits(pixels.reshape(height, width * bits * spp), axis=1)


def turn(pixels, mode):
    if mode == "p90":
        return np.rot90(pixels, 1)
    if mode == "m90":
        return np.rot90(pixels, -1)
    if mode == "180":
        return np.rot90(pixels, 2)
    if mode == "mirx":
        return np.flip(pixels, 1)
    if mode == "miry":
        return np.flip(pixels, 0)
    return pixels


def main():
    folder = Path(sys.argv[1])
    for line in (folder / "cases.txt").read_text().split("\n"):
        if not line.strip():
            continue
        name, mode, bits, spp, planes, width, height = line.split()
        bits, spp, planes, width, height = map(int, (bits, spp, planes, width, height))
        row = (width * bits * spp + 7) // 8
        data = np.frombuffer((folder / (name + ".in")).read_bytes(), dtype=np.uint8)
        data = data.reshape(height, planes, row)
        outs = [pack(np.ascontiguousarray(turn(unpack(data[:, p, :], width, bits, spp), mode)), bits, spp)
                for p in range(planes)]
        (folder / (name + ".out")).write_bytes(np.stack(outs, axis=1).tobytes())


if __name__ == "__main__":
    main()
