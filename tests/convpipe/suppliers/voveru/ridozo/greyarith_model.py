"""NumPy model of the grey arithmetic, on 32-bit words.

Reads manifest.txt from the folder given; each line "name op depth width height wa wb"
names name.a and name.b, the operands' image rows as little-endian uint32 words
(ceil(width depth / 32) a row, the frame's zero samples after the last pixel), and writes
name.exp in the same form for the output. Samples are split from the words, first in the
most significant bits, and combined per sample (absdiff, min, max, addc, subc, avg); add and
sub are whole-word sums and differences modulo 2^32, so overflows carry into the sample to
the left. cmp gives a 1-bit row: 1 where table[b] < a (wa >= wb, table of wb / wa) or
b < table[a] (table of wa / wb), table[v] = v * (n * 65536 // d) // 65536.

usage: greyarith_model.py <folder>
"""
import os
import sys
import numpy as np


def samples(words, depth):
    n = 32 // depth
    shifts = np.arange(32 - depth, -1, -depth, dtype=np.uint64)
    return ((words[..., None].astype(np.uint64) >> shifts) & np.uint64((1 << depth) - 1)).reshape(words.shape[0], -1).astype(np.int64)


def words_of(s, depth):
    rows = s.shape[0]
    n = 32 // depth
    shifts = np.arange(32 - depth, -1, -depth, dtype=np.uint64)
    return (s.reshape(rows, -1, n).astype(np.uint64) << shifts).sum(axis=2).astype("<u4")


def table(n, d):
    step = (n * 65536 // d) & 0xFFFFFFFF
    return (np.arange(256, dtype=np.int64) * step) // 65536


def main():
    folder = sys.argv[1]
    path = lambda f: os.path.join(folder, f)
    with open(path("manifest.txt")) as f:
        lines = [l.split() for l in f if l.strip()]
    for name, op, depth, w, h, wa, wb in lines:
        depth, w, h, wa, wb = map(int, (depth, w, h, wa, wb))
        per_row = (w * depth + 31) // 32
        A = np.fromfile(path(name + ".a"), dtype="<u4").reshape(h, per_row)
        B = np.fromfile(path(name + ".b"), dtype="<u4").reshape(h, per_row)
        top = (1 << depth) - 1
        if op in ("add", "sub"):
            a64, b64 = A.astype(np.int64), B.astype(np.int64)
            out = ((a64 + b64) if op == "add" else (a64 - b64)) & 0xFFFFFFFF
            out = out.astype("<u4")
        elif op == "cmp":
            a = samples(A, 8)[:, :w]
            b = samples(B, 8)[:, :w]
            bits = table(wb, wa)[b] < a if wa >= wb else b < table(wa, wb)[a]
            words = (w + 31) // 32
            padded = np.zeros((h, words * 32), dtype=np.int64)
            padded[:, :w] = bits
            out = words_of(padded, 1)
        else:
            a, b = samples(A, depth), samples(B, depth)
            r = {
                "absdiff": lambda: np.abs(a - b),
                "min": lambda: np.minimum(a, b),
                "max": lambda: np.maximum(a, b),
                "addc": lambda: np.minimum(a + b, top),
                "subc": lambda: np.maximum(a - b, 0),
                "avg": lambda: (a >> 1) + (b >> 1),
            }[op]()
            out = words_of(r, depth)
        out.tofile(path(name + ".exp"))


main()
