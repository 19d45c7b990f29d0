#!/usr/bin/env python3
"""Independent model of the depth conversion, for convert_test.cpp.

Usage: convert_model.py FILE
       convert_model.py FILE long

Writes a case file (tests/support/opcases.py). For every pair of depths (1, 2, 4, 8, 12,
16, 32, 64), a != b, one case: a random image of PIXELS x LINES single-part samples as block
"in" and what the conversion must make of it as block "out", with the fields name, from,
to, pixels, lines, inlinebytes and outlinebytes. Integer samples are packed most
significant bit first (depths up to 8 in bytes, 9 to 16 in little-endian 16-bit words),
lines padded with zero bits to their storage unit; 32 is float32, 64 two float32 (re, im).

With "long", writes instead one line per pair 16 -> 8, 8 -> 16, 8 -> 1 and 1 -> 8, scaling
and packing (low bits kept; field mode "scale" or "pack"; field samples): every input value
once in a shuffled order, then 2481 random values; any prefix of such a line is a shorter
case (at 1 bit, with the last byte's bits past the prefix cleared).

The first samples of each image are the values where rounding turns or clamping applies:
the ends of the range, 32767 and 32768 at 16 bits, 0.5, 1.2, -0.3 and NaN as floats, and
the complex value (3, 4).
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'support'))
import opcases  # noqa: E402

DEPTHS = [1, 2, 4, 8, 12, 16, 32, 64]
PIXELS = 37  # crosses byte and word boundaries at every packed depth
LINES = 9    # more than one chunk of 7 lines


def line_bytes(depth, n):
    if depth <= 8:
        return (n * depth + 7) // 8
    if depth <= 16:
        return 2 * ((n * depth + 15) // 16)
    return n * depth // 8


def pack_line(values, depth):
    """Packs integer samples of one line, first sample in the most significant bits."""
    bits = ((values[:, None] >> np.arange(depth - 1, -1, -1)) & 1).astype(np.uint8).ravel()
    unit = 8 if depth <= 8 else 16
    total = line_bytes(depth, len(values)) * 8
    bits = np.concatenate([bits, np.zeros(total - len(bits), np.uint8)])
    if unit == 8:
        return np.packbits(bits).tobytes()
    words = bits.reshape(-1, 16).dot(1 << np.arange(15, -1, -1)).astype('<u2')
    return words.tobytes()


def encode(samples, depth):
    """samples: LINES x PIXELS array (ints, float32, or complex64)."""
    out = b''
    for row in samples:
        if depth <= 16:
            out += pack_line(row.astype(np.int64), depth)
        elif depth == 32:
            out += row.astype('<f4').tobytes()
        else:
            pairs = np.stack([row.real, row.imag], axis=1).astype('<f4')
            out += pairs.tobytes()
    return out


def special_and_random(rng, depth):
    n = LINES * PIXELS
    if depth <= 16:
        top = (1 << depth) - 1
        v = rng.integers(0, top + 1, n)
        head = [0, top, top // 2, top // 2 + 1]
        if depth == 16:
            head += [32767, 32768, 65535, 1]
        v[:len(head)] = head
        return v.reshape(LINES, PIXELS)
    if depth == 32:
        v = rng.random(n).astype(np.float32)
        head = [0.0, 1.0, 0.5, 1.2, -0.3, np.nan, 0.25, 0.75, 1.0 / 255.0]
        v[:len(head)] = head
        return v.reshape(LINES, PIXELS)
    re = (rng.random(n) * 0.7).astype(np.float32)
    im = (rng.random(n) * 0.7).astype(np.float32)
    re[:3] = [3.0, 0.5, 1.0]
    im[:3] = [4.0, 0.0, 0.0]
    return (re + 1j * im).astype(np.complex64).reshape(LINES, PIXELS)


def clamp_round(x, b, rounding):
    """x: float64 values already scaled by 2^b - 1."""
    bm = (1 << b) - 1
    x = np.where(np.isnan(x), 0.0, x)
    r = np.floor(x + 0.5) if rounding else np.trunc(x)
    return np.clip(r, 0, bm).astype(np.int64)


def convert(v, a, b):
    if a <= 16 and b <= 16:
        am, bm = (1 << a) - 1, (1 << b) - 1
        return (v * bm + am // 2) // am
    if a <= 16:
        f = (v.astype(np.float64) / ((1 << a) - 1)).astype(np.float32)
        return f if b == 32 else f.astype(np.complex64)
    if b <= 16:
        bm = (1 << b) - 1
        if a == 32:
            return clamp_round(v.astype(np.float64) * bm, b, b in (8, 10, 12))
        mag = np.sqrt(v.real.astype(np.float64) ** 2 + v.imag.astype(np.float64) ** 2)
        return clamp_round(mag * bm, b, False)
    if a == 32:
        out = np.zeros(v.shape, np.complex64)
        out.real = v
        return out
    return np.sqrt(v.real.astype(np.float64) ** 2 + v.imag.astype(np.float64) ** 2).astype(np.float32)


def long_lines(path):
    rng = np.random.default_rng(19)
    cases = []
    for a, b in ((16, 8), (8, 16), (8, 1), (1, 8)):
        n = (1 << a) + 2481
        v = np.concatenate([rng.permutation(1 << a), rng.integers(0, 1 << a, n - (1 << a))])
        am, bm = (1 << a) - 1, (1 << b) - 1
        for name, w in (('scale', (v * bm + am // 2) // am), ('pack', v & bm)):
            cases.append(opcases.Case(name=f'long {a} to {b} {name}', mode=name, **{'from': a}, to=b, samples=n,
                                      data={'in': pack_line(v.astype(np.int64), a),
                                            'out': pack_line(w.astype(np.int64), b)}))
    opcases.write(path, cases)


def main():
    path = sys.argv[1]
    if len(sys.argv) > 2 and sys.argv[2] == 'long':
        return long_lines(path)
    rng = np.random.default_rng(7)
    cases = []
    for a in DEPTHS:
        for b in DEPTHS:
            if a == b:
                continue
            v = special_and_random(rng, a)
            with np.errstate(invalid='ignore'):
                w = convert(v, a, b)
            cases.append(opcases.Case(name=f'{a} to {b} bits', **{'from': a}, to=b, pixels=PIXELS,
                                      lines=LINES, inlinebytes=line_bytes(a, PIXELS),
                                      outlinebytes=line_bytes(b, PIXELS),
                                      data={'in': encode(v, a), 'out': encode(w, b)}))
    opcases.write(path, cases)


if __name__ == '__main__':
    main()
