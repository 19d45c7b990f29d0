#!/usr/bin/env python3
"""The PDF417 codeword sequence of byte-compacted data, as ISO/IEC 15438 builds it:
length descriptor, latch 901 (924 for a multiple of six bytes), groups of six bytes as five
base-900 digits, single bytes, pads 900, then Reed-Solomon over GF(929) with generator 3,
by long division.

Usage: pdf417_model.py CASES ANSWERS. Each case (tests/support/opcases.py) holds the data
in block "data" with its "columns" and "level"; the answer adds the "codewords"."""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[4] / "tests" / "support"))
import opcases  # noqa: E402

P = 929


def generator(k):
    g = [1]  # highest degree first
    for i in range(1, k + 1):
        root = pow(3, i, P)
        nxt = g + [0]
        for j in range(len(g)):
            nxt[j + 1] = (nxt[j + 1] - root * g[j]) % P
        g = nxt
    return g


def codewords(data, cols, level, rows=None):
    """Every codeword of the symbol; rows defaults to the fewest that hold it."""
    k = 2 ** (level + 1)
    total = 5 * (len(data) // 6) + len(data) % 6 + k + 2
    rows = rows or -(-total // cols)
    body = [901 if len(data) % 6 else 924]
    full = len(data) - len(data) % 6
    for at in range(0, full, 6):
        v = int.from_bytes(data[at:at + 6], "big")
        digits = []
        for _ in range(5):
            digits.append(v % 900)
            v //= 900
        body += digits[::-1]
    body += list(data[full:])
    n = rows * cols - k
    words = [n] + body
    words += [900] * (n - len(words))
    g = generator(k)
    rem = words + [0] * k
    for i in range(n):
        c = rem[i]
        if c:
            for j in range(1, k + 1):
                rem[i + j] = (rem[i + j] - c * g[j]) % P
    return words + [(-r) % P for r in rem[n:]]


def main():
    cases = opcases.read(sys.argv[1])
    for case in cases:
        case["codewords"] = codewords(case.data["data"], case.number("columns"), case.number("level"))
    opcases.write(sys.argv[2], cases)


if __name__ == "__main__":
    main()
