#!/usr/bin/python3
"""A NumPy model of the JBIG2 library's pixel type conversions, written from their rules.

    jbt_convert_model.py CASES ANSWERS

Each case (tests/support/opcases.py) holds the pixels of a source of "type" s in block
"in" (machine order); the answer adds block "to_<t>" for every other type t, with the
pixels a conversion to t must give.
"""
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[5] / "tests" / "support"))
import opcases  # noqa: E402

TYPES = {1: (np.uint8, 1), 2: (np.float32, 1), 3: (np.uint8, 3), 4: (np.float64, 1),
         5: (np.uint8, 1), 6: (np.int32, 1), 8: (np.int16, 1), 9: (np.float32, 3)}
FLOAT_GREY = {2, 4}
COLOUR = {3, 9}


def trunc_low(v):
    """Truncation toward zero, then the low 32 bits (non-finite values give 0)."""
    v = np.asarray(v, dtype=np.float64)
    v = np.where(np.isfinite(v), v, 0.0)
    m = np.fmod(np.trunc(v), 2.0 ** 32)
    m = np.where(m < 0, m + 2.0 ** 32, m)
    return m.astype(np.uint64).astype(np.uint32)


def to_int(v, dtype):
    return trunc_low(v).astype(dtype)


def low_bits(v, dtype):
    return np.asarray(v).astype(np.int64).astype(dtype)


def convert(s, t, px):
    """px: array of shape (n, channels of s). Returns array of shape (n, channels of t)."""
    dt, ch = TYPES[t]
    if s == 5:
        if t in FLOAT_GREY:
            v = px[:, 0].astype(np.float64)          # I: the byte value
        else:
            v = np.where(px[:, 0] != 0, 0, 255)        # B: 255 - 255 where on
        v = v.astype(dt) if np.issubdtype(dt, np.floating) else low_bits(v, dt)
        return np.repeat(v[:, None], ch, axis=1)
    if t == 5:
        if s in FLOAT_GREY:
            return (px[:, :1] != 0).astype(np.uint8)   # N
        return np.all(px == 0, axis=1, keepdims=True).astype(np.uint8)  # Z
    if s in COLOUR and t not in COLOUR:
        f = px.astype(np.float64)
        g = 0.299 * f[:, 0] + 0.587 * f[:, 1] + 0.114 * f[:, 2]
        g = g.astype(dt) if np.issubdtype(dt, np.floating) else to_int(g, dt)
        return g[:, None]
    if s in COLOUR and t in COLOUR:
        if t == 9:
            return px.astype(np.float32)
        return to_int(px, np.uint8)
    v = px[:, 0]
    if t == 9 and s == 4:
        v = to_int(v, np.uint8).astype(np.float32)
    elif t == 9 and s == 6:
        v = low_bits(v, np.uint8).astype(np.float32)
    elif np.issubdtype(dt, np.floating):
        v = v.astype(dt)
    elif np.issubdtype(v.dtype, np.floating):
        v = to_int(v.astype(np.float64), dt)
    else:
        v = low_bits(v, dt)
    return np.repeat(v[:, None], ch, axis=1)


def main():
    cases = opcases.read(sys.argv[1])
    for case in cases:
        s = case.number("type")
        sdt, sch = TYPES[s]
        px = np.frombuffer(case.data["in"], dtype=sdt).reshape(-1, sch)
        for t in TYPES:
            if t != s:
                case.data["to_%d" % t] = np.ascontiguousarray(convert(s, t, px), dtype=TYPES[t][0]).tobytes()
    opcases.write(sys.argv[2], cases)


if __name__ == "__main__":
    main()
