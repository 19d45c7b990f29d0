#!/usr/bin/env python3
"""NumPy model of nearest-neighbour scaling, run by nnscale_test.cpp and scale_test.cpp.

Usage: nnscale_model.py <cases in> <cases out>. Each case (tests/support/opcases.py) gives
  bits, samples (of a pixel in one separation), separations, width, height, align,
  in_bpl (line bytes of each input separation), preferred (the input's preferred chunk),
  size: none, factor, afactor, window or awindow, with a and b (its values), less, greater,
and block "in", the input lines. Written back with out_w, out_h, out_bpl, min_chunk,
pref_chunk, available (the lines-available table) and block "out", the output lines.

The geometry, the stepping of columns and rows (quotient, remainder, an error term that
starts at half the input size, a clamp at the last sample), the lines-available table and
the output header's sizes are those of the scaler's description, written out plainly.
"""
import math
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[4] / "tests" / "support"))
import opcases  # noqa: E402


def steps(size_in, size_out):
    q, r = divmod(size_in, size_out)
    s, e, res = 0, size_in >> 1, []
    for _ in range(size_out):
        res.append(s)
        s += q
        e += r
        if e >= size_out:
            s += 1
            e -= size_out
        s = min(s, size_in - 1)
    return res


def side(v):
    t = math.trunc(v)
    return max(t, 1)


def geometry(c, W, H):
    size = c["size"]
    a, b = float(c["a"]), float(c["b"])
    if size == "factor":
        w, h = math.trunc(a * W), math.trunc(a * H)
    elif size == "afactor":
        w, h = math.trunc(a * W), math.trunc(b * H)
    elif size == "awindow":
        w, h = int(a), int(b)
    elif size == "window":
        bw = a if a > 0 else 16777215.0
        bh = b if b > 0 else 16777215.0
        aspect = H / W
        follow = bh / aspect
        if bw >= follow:
            w, h = math.trunc(follow), int(bh)
        else:
            w, h = int(bw), math.trunc(aspect * bw)
        if c.number("less") and w > W:
            w, h = W, H
        elif c.number("greater") and w < W:
            w, h = W, H
    else:
        w, h = W, H
    return side(w), side(h)


def aligned(nbytes, align):
    return nbytes if align == 0 else (nbytes + align - 1) // align * align


def unpack(row, count, bits):
    if bits == 8:
        return row[:count].copy()
    if bits == 16:
        return row[: 2 * count].reshape(count, 2).copy()
    v = np.unpackbits(row)[: count * bits].reshape(count, bits)
    return v


def pack(samples, bits, nbytes):
    if bits == 8:
        data = samples.astype(np.uint8).tobytes()
    elif bits == 16:
        data = samples.astype(np.uint8).tobytes()
    else:
        data = np.packbits(samples.reshape(-1)).tobytes()
    return data + bytes(nbytes - len(data))


def model(c):
    bits, n, seps = c.number("bits"), c.number("samples"), c.number("separations")
    W, H, align = c.number("width"), c.number("height"), c.number("align")
    in_bpl = c.numbers("in_bpl")
    w, h = geometry(c, W, H)
    identity = (w, h) == (W, H)
    out_bpl = in_bpl if identity else [aligned((bits * w * n + 7) // 8, align)] * seps
    in_total, out_total = sum(in_bpl), sum(out_bpl)
    xs, ys = steps(W, w), steps(H, h)
    index = [n * xs[j // n] + j % n for j in range(w * n)]
    table = [0] * (H + 1)
    for i, y in enumerate(ys):
        table[y + 1] = i + 1
    for k in range(1, H + 1):
        table[k] = max(table[k], table[k - 1])
    data = np.frombuffer(c.data["in"], dtype=np.uint8).reshape(H, in_total)
    out = bytearray()
    for y in ys:
        at = 0
        for s in range(seps):
            if identity:
                out += data[y, at:at + in_bpl[s]].tobytes()
            else:
                samples = unpack(data[y, at:at + in_bpl[s]], W * n, bits)
                out += pack(samples[index], bits, out_bpl[s])
            at += in_bpl[s]
    ratio = h // H
    pref = (c.number("preferred") // in_total) * ratio * out_total
    if pref == 0:
        pref = 32 * out_total
    c["out_w"], c["out_h"], c["out_bpl"] = w, h, out_bpl
    c["min_chunk"], c["pref_chunk"] = out_total, min(pref, 0xFFFFFFFF)
    c["available"] = table
    c.data["out"] = bytes(out)


def main(each=None):
    """Reads the cases of argv[1], models each, writes them to argv[2]."""
    cases = opcases.read(sys.argv[1])
    for c in cases:
        (each or model)(c)
    opcases.write(sys.argv[2], cases)


if __name__ == "__main__":
    main()
