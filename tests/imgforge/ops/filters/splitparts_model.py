#!/usr/bin/env python3
"""Judge of splitparts' pixel-interleaved lines: OpenCV's cv2.split for 8-bit samples, NumPy
nibble unpacking for 4-bit ones.

Usage: splitparts_model.py INCASES OUTCASES

Each case gives width, lines, samples (per pixel) and depth (8 or 4) with the pixel-
interleaved lines in "in" (4-bit lines padded to whole bytes); OUTCASES gets "plane1",
"plane2", ... for 8 bits (cv2.split of the image as a width x lines x samples array), or for
4 bits the planes of each sample packed two to a byte, first sample in the high nibble.
"""
import os
import sys

import cv2
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def main():
    cases = opcases.read(sys.argv[1])
    for case in cases:
        width, lines, samples, depth = (case.number(k) for k in ("width", "lines", "samples", "depth"))
        data = np.frombuffer(case.data["in"], np.uint8)
        if depth == 8:
            image = data.reshape(lines, width, samples)
            for k, plane in enumerate(cv2.split(image)):
                case.data["plane%d" % (k + 1)] = np.ascontiguousarray(plane).tobytes()
        else:
            line = -(-width * samples // 2)
            rows = data.reshape(lines, line)
            nibbles = np.stack([rows >> 4, rows & 15], axis=2).reshape(lines, -1)[:, : width * samples]
            for k in range(samples):
                plane = nibbles.reshape(lines, width, samples)[:, :, k]
                if width % 2:
                    plane = np.concatenate([plane, np.zeros((lines, 1), np.uint8)], axis=1)
                packed = (plane[:, 0::2] << 4) | plane[:, 1::2]
                case.data["plane%d" % (k + 1)] = packed.astype(np.uint8).tobytes()
        case.data.pop("in")
    opcases.write(sys.argv[2], cases)


if __name__ == "__main__":
    main()
