#!/usr/bin/env python3
"""NumPy model of changespace over whole images, for changespace_test.cpp.

Usage: changespace_model.py OUTFILE

The chains are cspath_model.py's (the colour model's tables typed in there); this model adds
what the operation does around them: lines laid out by interleave at 8, 16 or 32 bits (floats),
integer codes limited to the output range and rounded half up, floats unlimited, and the mask
and omega parts carried (widened to 16 bits in a pixel-interleaved "iccxyz" output).

Fields: name, src, dst, bits, outbits, interleave ("pixel" or "scanline"), pixels, lines,
mask, omega; blocks "in" and "out" (rows as the engine lays them out, alignment 0).
"""
import os
import sys

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, '..', '..', '..', 'support'))
sys.path.insert(0, here)
import opcases  # noqa: E402
import cspath_model as cm  # noqa: E402

rng = np.random.default_rng(8102)
DTYPE = {8: np.uint8, 16: '<u2', 32: '<f4'}


def convert(src, dst, bits, codes):
    return cm.convert(src, dst, codes, bits, bits if dst != 'iccxyz' else 16)


def lay_out(planes, bits, interleave):
    """planes: parts x lines x pixels of one depth; the rows as bytes."""
    a = np.asarray(planes).astype(DTYPE[bits])
    if interleave == 'pixel':
        return np.ascontiguousarray(a.transpose(1, 2, 0)).tobytes()
    return np.ascontiguousarray(a.transpose(1, 0, 2)).tobytes()


def pack(v, bits):
    if bits == 32:
        return v.astype(np.float32)
    top = 2.0 ** bits - 1
    return np.trunc(np.clip(v, 0, top) + 0.5)


def carried(x, in_bits, out_bits):
    if in_bits == out_bits:
        return x
    return np.trunc(np.clip(x, 0, 65535))


def case(src, dst, bits, interleave, mask, omega, pixels=37, lines=9, model=None):
    src_model, dst_model = model or (src, dst)
    codes = np.stack([cm.codes_for(src, bits, pixels) for _ in range(lines)], axis=1)  # parts x lines x pixels
    if bits == 32:
        codes = codes.astype(np.float32).astype(float)
    out_bits = 16 if dst == 'iccxyz' else bits
    extra_n = mask + omega
    top = 2.0 ** bits - 1 if bits < 32 else 1.0
    extras = rng.uniform(0, top, (extra_n, lines, pixels))
    if bits < 32:
        extras = np.round(extras)
    else:
        extras = extras.astype(np.float32).astype(float)
    conv = convert(src_model, dst_model, bits, codes.reshape(codes.shape[0], -1)).reshape(-1, lines, pixels)
    image_out = pack(conv, out_bits)
    extra_bits = out_bits if interleave == 'pixel' else bits
    extra_out = carried(extras, bits, extra_bits)
    if interleave == 'pixel':
        rows_in = lay_out(np.concatenate([codes, extras]), bits, 'pixel')
        rows_out = lay_out(np.concatenate([image_out, extra_out]), out_bits, 'pixel')
    else:
        rows_in = lay_out(codes, bits, 'scanline') if extra_n == 0 else None
        if extra_n:
            # Each line: the image separations, then the extra ones.
            li = np.concatenate([np.asarray(codes).astype(DTYPE[bits]).transpose(1, 0, 2).reshape(lines, -1).view(np.uint8),
                                 np.asarray(extras).astype(DTYPE[bits]).transpose(1, 0, 2).reshape(lines, -1).view(np.uint8)], axis=1)
            rows_in = li.tobytes()
        lo = [np.asarray(image_out).astype(DTYPE[out_bits]).transpose(1, 0, 2).reshape(lines, -1).view(np.uint8)]
        if extra_n:
            lo.append(np.asarray(extra_out).astype(DTYPE[extra_bits]).transpose(1, 0, 2).reshape(lines, -1).view(np.uint8))
        rows_out = np.concatenate(lo, axis=1).tobytes()
    c = opcases.Case(name=f'{src} to {dst}, {bits} bits, {interleave}, {mask} mask {omega} omega', src=src, dst=dst,
                     bits=bits, outbits=out_bits, interleave=interleave, pixels=pixels, lines=lines, mask=mask,
                     omega=omega)
    c.data = {'in': rows_in, 'out': rows_out}
    return c


ORVEL = (0.63, 0.34, 0.31, 0.595, 0.155, 0.07)
NTSC = (0.67, 0.33, 0.21, 0.71, 0.14, 0.08)
ROMM = (0.7347, 0.2653, 0.1596, 0.8404, 0.0366, 0.0001)


def recompute(gamma, offset, gain=1.0):
    """A non-linearity's curve from its gamma, offset and gain (L0 where the power segment
    meets its tangent through the origin)."""
    k = gain + offset
    if offset == 0:
        return (gamma, offset, gain, k, 0.0, 0.0)
    l0 = cm.sp(gamma * offset / (k * (gamma - 1)), gamma)
    return (gamma, offset, gain, k, l0, (k / gamma) * cm.sp(l0, (1 - gamma) / gamma))


def gen_space(name, prim, white, nl):
    """A GenRGB side of its own primaries, white and curve, as a space of the path model."""
    cm.M[name] = np.linalg.inv(cm.prim_matrix(prim, white))
    cm.SPACES[name] = (3, name, white, nl)
    cm.CODE[name] = 105
    return name


def option_cases():
    """GenRGB sides settled from the input header's primaries and curve, or from options:
    (what, source keyword, model source, destination keyword, model destination, output
    photometry, header fields, options)."""
    xyz_ntsc = cm.prim_matrix(NTSC, cm.D65).T.reshape(-1)  # red, green, blue XYZ
    ntsc = gen_space('GEN_NTSC', NTSC, cm.D65, cm.DEVICE_NL)
    return [
        ('six header chromaticities', 'GenRGB', ntsc, 'cielab', 'cielab', 'cielab',
         {'primaries': ' '.join(f'{v:.6f}' for v in NTSC)}, {}),
        ('nine header tristimulus values', 'GenRGB', ntsc, 'sRGB', 'sRGB', 'sRGB',
         {'primaries': ' '.join(f'{v:.9f}' for v in xyz_ntsc)}, {}),
        ('header primaries by name, header gamma and offset', 'GenRGB',
         gen_space('GEN_ROMM', ROMM, cm.D65, recompute(2.2, 0.099)), 'rgbLinear', 'rgbLinear', 'rgbLinear',
         {'primaries': 'ROMM', 'gamma': '2.2', 'nonlinearOffset': '0.099'}, {}),
        ('outgamma on sRGB to sRGB', 'sRGB', 'sRGB', 'sRGB',
         gen_space('GEN_OUT', cm.KODAK, cm.D65, recompute(2.2, 0.055)), 'GenRGB', {}, {'outgamma': '2.2'}),
        ('outgamma and outoffset to rgbLinear', 'sRGB', 'sRGB', 'rgbLinear',
         gen_space('GEN_OUT_ORVEL', ORVEL, cm.D50, recompute(1.8, 0.1)), 'GenRGB', {},
         {'outgamma': '1.8', 'outoffset': '0.1'}),
        ('inwhite D65 on rgbLinear to rgbLinear', 'rgbLinear', gen_space('GEN_IN_D65', ORVEL, cm.D65, cm.LINEAR),
         'rgbLinear', 'rgbLinear', 'rgbLinear', {}, {'inwhite': 'D65'}),
    ]


def main():
    cases = []
    pairs = [('sRGB', 'cielab'), ('rgbLinear', 'sRGB'), ('grayLinear', 'sRGB'), ('cmykLinear', 'rgbLinear'),
             ('YCbCr', 'sRGB'), ('sRGB', 'cmykLinear'), ('sRGB', 'grayLinear'), ('rgbLinear', 'iccxyz'),
             ('cielab', 'yesLinear'), ('iccxyz', 'YCbCr'), ('GenRGB', 'cielab'), ('sRGB', 'GenRGB'),
             ('hsv', 'cieluv'), ('cielch', 'PhotoYCC'), ('yhs', 'faxlab'), ('xyY', 'RLAB'), ('lms', 'sBGR'),
             ('ROMMRGB', 'itul'), ('hwRGB', 'GenGRAY'), ('PhotometricYCbCr', 'klinear'), ('BGR', 'xyz')]
    for src, dst in pairs:
        for bits in (8, 16, 32):
            for interleave in ('pixel', 'scanline'):
                for mask, omega in ((0, 0), (1, 1)):
                    cases.append(case(src, dst, bits, interleave, mask, omega))
    for what, src, src_model, dst, dst_model, photo, header, options in option_cases():
        for bits in (8, 16, 32):
            c = case(src, dst, bits, 'pixel', 0, 0, model=(src_model, dst_model))
            c.fields['name'] = f'{what}, {bits} bits'
            c.fields['photo'] = photo
            for k, v in header.items():
                c.fields['header_' + k] = v
            for k, v in options.items():
                c.fields['option_' + k] = v
            cases.append(c)
    opcases.write(sys.argv[1], cases)


if __name__ == '__main__':
    main()
