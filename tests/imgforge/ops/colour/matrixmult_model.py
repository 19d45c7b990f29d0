#!/usr/bin/env python3
"""NumPy model of matrixmult: output part r = sum over c of coefficient (r, c) x input c.

Usage: matrixmult_model.py CASEFILE

The model is typed from the coefficient tables: at 8 and 16 bits each coefficient is a table
of single-precision products v x coefficient; a 3 x 3 matrix sums its three products in
single precision, other sizes in double; the sum is limited to 0 .. 2^n - 1, otherwise
rounded by adding 0.5 and truncating. 32-bit samples are single-precision floats: the sum
of coefficient x input in single precision, unlimited.

Each case gives "coeff" (the text handed to the operation), the input parts ("parts":
image, mask), "bits", "width", "lines", the photometry keyword ("space"), each input
separation's bytes per scanline ("inbytes", padded where it exceeds width x sample size),
and what the output must have: "outparts", "outspace", "outbytes". "in" and "out" hold the
lines as the engine lays them out: separations back to back, each by its own bytes.
Input pad bytes are random; output pad bytes of image separations are zero, those of mask
separations are copied with the line.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402

f32 = np.float32


def model(coeffs, planes, bits):
    """coeffs: rows x columns float32; planes: list of arrays (lines x width). Output planes."""
    rows, cols = coeffs.shape
    if bits == 32:
        out = []
        for r in range(rows):
            s = np.zeros(planes[0].shape, dtype=f32)
            for c in range(cols):
                s = (s + (coeffs[r, c] * planes[c].astype(f32)).astype(f32)).astype(f32)
            out.append(s)
        return out
    top = (1 << bits) - 1
    out = []
    for r in range(rows):
        prods = [(planes[c].astype(f32) * coeffs[r, c]).astype(f32) for c in range(cols)]
        if rows == 3 and cols == 3:
            s = ((prods[0] + prods[1]).astype(f32) + prods[2]).astype(f32)
            rounded = np.trunc((s + f32(0.5)).astype(f32))
        else:
            s = np.zeros(planes[0].shape, dtype=np.float64)
            for p in prods:
                s = s + p.astype(np.float64)
            rounded = np.trunc(s + 0.5)
        v = np.where(s > top, top, np.where(s < 0, 0, rounded))
        out.append(v.astype(np.uint16 if bits == 16 else np.uint8))
    return out


def dtype(bits):
    return {8: np.uint8, 16: "<u2", 32: "<f4"}[bits]


def lines_of(planes, bits, bytes_per, pads):
    """Separations back to back, each line padded to its bytes (pads: the pad bytes or None)."""
    out = bytearray()
    for y in range(planes[0].shape[0]):
        for k, p in enumerate(planes):
            row = np.asarray(p[y], dtype=dtype(bits)).tobytes()
            pad = bytes_per[k] - len(row)
            out += row + (bytes(pads[k][y][:pad]) if pads is not None else bytes(pad))
    return bytes(out)


def make_case(rng, name, coeff, image, mask, bits, width, lines, space, pad=0, fill=None):
    nums = np.array([f32(float(t)) for t in coeff.split()], dtype=f32)
    rows = len(nums) // image
    coeffs = nums.reshape(rows, image)
    size = bits // 8
    if bits == 32:
        planes = [rng.uniform(-2, 2, (lines, width)).astype(f32) for _ in range(image)]
    else:
        planes = [rng.integers(0, 1 << bits, (lines, width)).astype(np.uint16 if bits == 16 else np.uint8)
                  for _ in range(image)]
    if fill is not None:
        planes = [np.full((lines, width), fill, dtype=planes[0].dtype) for _ in range(image)]
    masks = [rng.integers(0, 1 << bits if bits < 32 else 256, (lines, width)).astype(
        np.uint16 if bits == 16 else np.uint8 if bits == 8 else np.uint32) for _ in range(mask)]
    if bits == 32:
        masks = [m.astype(f32) for m in masks]
    inbytes = [width * size + pad] * (image + mask)
    pads = [rng.integers(0, 256, (lines, pad + 1)).astype(np.uint8) for _ in range(image + mask)]
    outs = model(coeffs, planes, bits)
    outbytes = [width * size + pad] * (len(outs) + mask)
    src = lines_of(planes + masks, bits, inbytes, pads)
    # Image pads of the output are zero; mask lines travel whole, pads included.
    out_pads = [np.zeros((lines, pad + 1), dtype=np.uint8)] * len(outs) + pads[image:]
    dst = lines_of(outs + masks, bits, outbytes, out_pads)
    if rows == image:
        outspace = space
    else:
        outspace = {3: "rgbLinear", 4: "cmykLinear"}.get(rows, "grayLinear")
    return opcases.Case(name=name, coeff=coeff, parts=[image, mask], bits=bits, width=width, lines=lines,
                        space=space, inbytes=inbytes, outparts=rows, outspace=outspace, outbytes=outbytes,
                        data={"in": src, "out": dst})


def main():
    rng = np.random.default_rng(8106)
    selftest = " 0.46 0.35 0.14 0.25 0.68 0.06 0.02 0.11 0.7"
    mixed = " 1.2 -0.3 0.1 -0.25 1.4 -0.15 0.05 -0.6 1.55"
    cases = [
        make_case(rng, "identity 8 bits", " 1 0 0 0 1 0 0 0 1", 3, 0, 8, 37, 11, "rgbLinear"),
        make_case(rng, "self-test matrix on white", selftest, 3, 0, 8, 5, 2, "rgbLinear", fill=255),
        make_case(rng, "self-test matrix 8 bits with a mask", selftest, 3, 1, 8, 33, 9, "rgbLinear"),
        make_case(rng, "negative and large 8 bits", mixed, 3, 0, 8, 29, 10, "rgbLinear"),
        make_case(rng, "negative and large 16 bits", mixed, 3, 1, 16, 23, 9, "rgbLinear"),
        make_case(rng, "3 x 3 32-bit floats", mixed, 3, 0, 32, 17, 6, "rgbLinear"),
        make_case(rng, "3 x 1 to grayLinear", " 0.299 0.587 0.114", 3, 1, 8, 31, 8, "rgbLinear"),
        make_case(rng, "1 x 3 to rgbLinear", " 0.9 1.1 0.5", 1, 0, 8, 31, 8, "grayLinear"),
        make_case(rng, "4 rows to cmykLinear 16 bits", " 0.1 0.2 0.3 1 0 0 0 1 0 0.5 0.5 0.5", 3, 0, 16, 19, 7,
                  "rgbLinear"),
        make_case(rng, "4 x 4 cmyk 8 bits", " 1 0 0 0 0 1 0 0 0 0 1 0 0.3 0.3 0.3 0.1", 4, 0, 8, 21, 7, "cmykLinear"),
        make_case(rng, "2 x 3 32 bits", " 0.5 -1.5 2 0.25 1 -0.75", 3, 0, 32, 13, 5, "rgbLinear"),
        make_case(rng, "padded separations 8 bits", mixed, 3, 1, 8, 21, 7, "rgbLinear", pad=3),
        make_case(rng, "padded separations 3 x 1 16 bits", " 0.299 0.587 0.114", 3, 1, 16, 9, 7, "rgbLinear",
                  pad=6),
    ]
    opcases.write(sys.argv[1], cases)


if __name__ == "__main__":
    main()
