#!/usr/bin/env python3
"""Independent NumPy model of the precise converter's conversion paths, for cspath_test.cpp.

Usage: cspath_model.py OUTFILE

Each case is a source and destination space at their depths and a line of source codes
(reals, planes one after another); "out" is what the path must make of them, before any
rounding or limiting: the destination's codes as reals. The colour model's tables (named
matrices, white points, non-linearities, encodings) are typed in here from the colour
model's definition, not read from the engine.

Fields: name, src, dst (keywords), srcbits, dstbits, pixels, inplanes, outplanes; blocks
"in" and "out" of little-endian doubles.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'support'))
import opcases  # noqa: E402

rng = np.random.default_rng(8150)
EPS = 0.008856
D50 = np.array([0.9642, 1.0, 0.8249])
D65 = np.array([0.9504, 1.0, 1.0889])

M = {
    'QRGB': [[2.9438, -1.4608, -0.4568], [-1.095, 2.0257, 0.036], [0.0779, -0.2724, 1.4518]],
    'YES': [[0, 1, 0], [2.0194, -1.7433, -0.2464], [0.4233, 0.2774, -0.8311]],
    'SRGB': [[3.241, -1.5374, -0.4986], [-0.9692, 1.876, 0.0416], [0.0556, -0.204, 1.057]],
    'LMS': [[0.8951, 0.2664, -0.1614], [-0.7502, 1.7135, 0.0367], [0.0389, -0.0685, 1.0296]],
    'I': np.eye(3),
}
M = {k: np.array(v, dtype=float) for k, v in M.items()}
YCC_TO_RGB = np.array([[1, 0, 1.4021], [1, -0.3456, -0.7145], [1, 1.771, 0]])
RGB_TO_YCC = np.array([[0.2989, 0.5866, 0.1145], [-0.1688, -0.3312, 0.5], [0.5, -0.4184, -0.0816]])

LINEAR = (1, 0, 1, 1, 0, 0)
SRGB_NL = (2.4, 0.055, 1, 1.055, 0.0031308, 12.9232)

# keyword: parts, from-XYZ matrix, white, non-linearity
SPACES = {
    'rgbLinear': (3, 'QRGB', D50, LINEAR),
    'sRGB': (3, 'SRGB', D65, SRGB_NL),
    'grayLinear': (1, 'I', D50, LINEAR),
    'sLum': (1, 'SRGB', D65, SRGB_NL),
    'cielab': (3, None, D50, None),
    'yesLinear': (3, 'YES', D50, LINEAR),
    'YCbCr': (3, 'SRGB', D65, LINEAR),
    'cmykLinear': (4, 'QRGB', D50, LINEAR),
    'cmyLinear': (3, 'QRGB', D50, LINEAR),
    'iccxyz': (3, 'I', D50, LINEAR),
}


def sp(x, e):
    return np.sign(x) * np.abs(x) ** e


def decode_nl(v, nl):
    g, a, c, k, l0, s = nl
    if a == 0 and s == 0 and g == 1:
        return v / k
    return np.where(v > s * l0, sp((v + a) / k, g), v / s if s else 0 * v)


def encode_nl(v, nl):
    g, a, c, k, l0, s = nl
    if a == 0 and s == 0 and g == 1:
        return v * k - a
    return np.where(v > l0, sp(v, 1 / g) * k - a, v * s)


def encoding(space, bits):
    """scale and offset per part: a code c stands for (c + offset) / scale."""
    top = 2.0 ** bits - 1 if bits < 32 else 1.0
    if space == 'cielab':
        return np.array([2.55, 1, 1]), np.array([0, -128.0, -128])
    if space in ('yesLinear', 'YCbCr'):
        half = 2.0 ** (bits - 1) if bits < 32 else 0.5
        return np.full(3, top), np.array([0, -half, -half])
    if space == 'iccxyz':
        return np.full(3, 32769.13845692285), np.zeros(3)
    n = SPACES[space][0]
    return np.full(n, top), np.zeros(n)


def lab_f(t):
    return np.where(t > EPS, sp(t, 1 / 3), 7.787 * t + 16 / 116)


def to_xyz(space, codes, bits):
    parts, mname, white, nl = SPACES[space]
    scale, off = encoding(space, bits)
    if space in ('grayLinear',):
        y = codes[0] / scale[0]
        return np.array([0.9642 * y, y, 0.8249 * y])
    if space == 'sLum':
        y = decode_nl(codes[0] / scale[0], nl)
        return np.array([0.9504 * y, y, 1.0889 * y])
    if space == 'cmykLinear':
        cmy = np.array([(codes[3] + codes[c]) / scale[0] for c in range(3)])
        rgb = 1 - cmy
        return np.linalg.inv(M[mname]) @ rgb
    v = (codes + off[:, None]) / scale[:, None]
    if space == 'cielab':
        L, a, b = v
        yr = np.where(L > 7.9996, sp((L + 16) / 116, 3), L / 903.3)
        fy = np.where(yr > EPS, sp(yr, 1 / 3), 7.787 * yr + 16 / 116)
        c0 = EPS ** (1 / 3)
        fx, fz = fy + 0.002 * a, fy - 0.005 * b
        xr = np.where(fx > c0, sp(fx, 3), (fx - 16 / 116) / 7.787)
        zr = np.where(fz > c0, sp(fz, 3), (fz - 16 / 116) / 7.787)
        return np.array([white[0] * xr, white[1] * yr, white[2] * zr])
    if space == 'YCbCr':
        v = YCC_TO_RGB @ v
    if space == 'cmyLinear':
        v = 1 - v
    return np.linalg.inv(M[mname]) @ decode_nl(v, nl)


def from_xyz(space, xyz, bits, white):
    parts, mname, _, nl = SPACES[space]
    scale, off = encoding(space, bits)
    if space in ('grayLinear',):
        return np.array([xyz[1] * scale[0]])
    if space == 'sLum':
        return np.array([encode_nl(xyz[1], nl) * scale[0]])
    if space == 'cielab':
        xr, yr, zr = xyz[0] / white[0], xyz[1] / white[1], xyz[2] / white[2]
        L = np.where(yr > EPS, 116 * lab_f(yr) - 16, 903.3 * yr)
        v = np.array([L, 500 * (lab_f(xr) - lab_f(yr)), 200 * (lab_f(yr) - lab_f(zr))])
        return v * scale[:, None] - off[:, None]
    v = encode_nl(M[mname] @ xyz, nl)
    if space == 'YCbCr':
        v = RGB_TO_YCC @ v
    if space in ('cmyLinear', 'cmykLinear'):
        v = 1 - v
    if space == 'cmykLinear':
        k = v.min(axis=0)
        return np.array([scale[0] * (v[0] - k), scale[0] * (v[1] - k), scale[0] * (v[2] - k), scale[0] * k])
    return v * scale[:, None] - off[:, None]


def von_kries(ws, wd):
    if np.all(np.abs(ws - wd) < 0.001):
        return np.eye(3)
    T = M['LMS']
    return np.linalg.inv(T) @ np.diag((T @ wd) / (T @ ws)) @ T


def dest_white(dst, src_white):
    return src_white if dst == 'cielab' else SPACES[dst][2]


def codes_for(space, bits, n):
    parts = SPACES[space][0]
    top = 2.0 ** bits - 1 if bits < 32 else 1.0
    c = rng.uniform(0, top, (parts, n))
    if bits < 32:
        c = np.round(c)
    c[:, 0] = 0
    c[:, 1] = top
    if space == 'cielab':
        c[:, 1] = [255, 128, 128]  # white
    if space == 'cmykLinear':
        c[3] = np.minimum(c[3], top - c[:3].max(axis=0))  # no more black than room for it
    return c


def main():
    cases = []
    for src in SPACES:
        for dst in SPACES:
            for bits in (8, 16, 32):
                if bits == 32 and any(x in (src, dst) for x in ('cielab', 'yesLinear', 'YCbCr', 'iccxyz')):
                    continue
                if bits == 16 and ('cielab' in (src, dst) or src in ('yesLinear', 'YCbCr') or dst in ('yesLinear', 'YCbCr')):
                    continue
                if 'iccxyz' in (src, dst) and bits == 8:
                    continue
                n = 33
                inp = codes_for(src, bits, n)
                sw = SPACES[src][2]
                dw = dest_white(dst, sw)
                out = from_xyz(dst, von_kries(sw, dw) @ to_xyz(src, inp, bits), bits, dw)
                c = opcases.Case(name=f'{src} to {dst} at {bits} bits', src=src, dst=dst, srcbits=bits, dstbits=bits,
                                 pixels=n, inplanes=inp.shape[0], outplanes=out.shape[0])
                c.data = {'in': inp.astype('<f8').tobytes(), 'out': out.astype('<f8').tobytes()}
                cases.append(c)
    opcases.write(sys.argv[1], cases)


if __name__ == '__main__':
    main()
