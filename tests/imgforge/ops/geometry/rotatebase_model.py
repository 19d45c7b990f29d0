"""NumPy model of the right-angle rotations, run by rotatebase_test.cpp.

Usage: rotatebase_model.py CASES OUT. Each case (tests/support/opcases.py) gives "mode",
"bits" (per sample), "spp" (samples per pixel), "planes", "width" and "height", with the
input lines in block "in" (each plane's row packed, first pixel in the most significant
bits, rows padded to whole bytes). The model writes "out": the output lines the same way,
turned by numpy.rot90 or flipped by numpy.flip.
"""
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[4] / "tests" / "support"))
import opcases  # noqa: E402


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


def rotate(case):
    mode = case["mode"]
    bits, spp, planes = case.number("bits"), case.number("spp"), case.number("planes")
    width, height = case.number("width"), case.number("height")
    row = (width * bits * spp + 7) // 8
    data = np.frombuffer(case.data["in"], dtype=np.uint8).reshape(height, planes, row)
    outs = [pack(np.ascontiguousarray(turn(unpack(data[:, p, :], width, bits, spp), mode)), bits, spp)
            for p in range(planes)]
    return np.stack(outs, axis=1).tobytes()


def main():
    cases = opcases.read(sys.argv[1])
    for case in cases:
        case.data["out"] = rotate(case)
    opcases.write(sys.argv[2], cases)


if __name__ == "__main__":
    main()
