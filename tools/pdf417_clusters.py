#!/usr/bin/env python3
"""Derives the bar-space patterns of PDF417's three clusters (929 codewords each) from the
symbols zint draws, and writes them as the C++ table imgforge/ops/render/pdf417_tables.cpp.

zint (`-b 55 --binary --dump`) draws symbols of random bytes 128-255, which both it and our
encoder put in byte compaction. Each row is cut into its 17-module codewords by the symbol's
layout (start pattern, left row indicator, data columns, right row indicator, stop pattern;
row r in cluster r mod 3), and each pattern is paired with the codeword our own encoder puts
there (tests/imgforge/ops/render/pdf417_model.py, the row indicators as below). High levels
give many error-correction codewords, which spread over all 929 values. Every pairing must
agree with the earlier ones both ways; every pattern must have 4 bars and 4 spaces of widths
1-6 summing to 17 and the cluster number of its row.

Usage: pdf417_clusters.py [output.cpp]   (default: the table in the source tree)"""
import os
import random
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "imgforge", "ops", "render"))
import pdf417_model  # noqa: E402

START = "11111111010101000"
STOP = "111111101000101001"


def indicators(row, rows, cols, level):
    base = 30 * (row // 3)
    a, b, c = (rows - 1) // 3, level * 3 + (rows - 1) % 3, cols - 1
    return {0: (base + a, base + c), 1: (base + b, base + a), 2: (base + c, base + b)}[row % 3]


def widths(pattern):
    runs, last = [], None
    for m in pattern:
        if m == last:
            runs[-1] += 1
        else:
            runs.append(1)
            last = m
    return runs


def check(pattern, cluster):
    w = widths(pattern)
    if pattern[0] != "1" or len(pattern) != 17 or len(w) != 8 or max(w) > 6:
        raise SystemExit("bad pattern %s" % pattern)
    if (w[0] - w[2] + w[4] - w[6] + 9) % 9 != cluster:
        raise SystemExit("pattern %s is not of cluster %d" % (pattern, cluster))


def zint_rows(data, cols, level, tmp):
    path = os.path.join(tmp, "d.bin")
    with open(path, "wb") as f:
        f.write(data)
    out = subprocess.run(["zint", "-b", "55", "--binary", "--cols=%d" % cols, "--secure=%d" % level,
                          "--dump", "-i", path], check=True, capture_output=True, text=True).stdout
    width = 17 * cols + 69
    rows = []
    for line in out.split("\n"):
        if line.strip():
            bits = "".join(format(int(h, 16), "04b") for h in line.replace(" ", ""))
            rows.append(bits[:width])
    return rows


def collect(seed=154):
    rnd = random.Random(seed)
    table = [{} for _ in range(3)]  # cluster -> codeword -> pattern
    back = [{} for _ in range(3)]   # cluster -> pattern -> codeword
    shapes = [(30, 8), (20, 8), (29, 7), (17, 6), (4, 0), (1, 2), (9, 5), (30, 4)]
    symbols = 0
    with tempfile.TemporaryDirectory() as tmp:
        while symbols < 20 or any(len(t) < 929 for t in table):
            if symbols > 400:
                raise SystemExit("codewords still missing: %s" % [929 - len(t) for t in table])
            cols, level = shapes[symbols % len(shapes)]
            k = 2 ** (level + 1)
            # Fill most of the symbol, staying within 90 rows and 928 codewords.
            room = min(90 * cols, 928) - cols - k - 2
            n = max(1, rnd.randint(room // 3, room) * 6 // 5)
            data = bytes(rnd.randint(128, 255) for _ in range(n))
            rows = zint_rows(data, cols, level, tmp)
            words = pdf417_model.codewords(data, cols, level, len(rows))
            if len(words) != len(rows) * cols:
                raise SystemExit("row count differs for %d bytes" % n)
            for r, bits in enumerate(rows):
                if bits[:17] != START or bits[-18:] != STOP:
                    raise SystemExit("row %d lacks the start or stop pattern" % r)
                left, right = indicators(r, len(rows), cols, level)
                places = [left] + words[r * cols:(r + 1) * cols] + [right]
                cluster = r % 3
                for p, cw in enumerate(places):
                    pattern = bits[17 * (p + 1):17 * (p + 2)]
                    check(pattern, cluster * 3)
                    if table[cluster].setdefault(cw, pattern) != pattern or back[cluster].setdefault(pattern, cw) != cw:
                        raise SystemExit("codeword %d of cluster %d disagrees (%d bytes, %d columns, level %d)"
                                         % (cw, cluster * 3, n, cols, level))
            symbols += 1
    return table, symbols


HEAD = """\
// The bar-space patterns of PDF417's codewords in its three clusters (0, 3 and 6), written
// by tools/pdf417_clusters.py from symbols zint draws; do not edit by hand. Each entry holds
// the 17 modules of one codeword, first module (always a bar) in bit 16, '1' a bar.
#include "ops/render/pdf417_tables.h"

namespace imgforge::render::pdf417 {

const std::uint32_t cluster_patterns[3][929] = {
"""


def write(table, path):
    with open(path, "w") as f:
        f.write(HEAD)
        for cluster in range(3):
            f.write("    {\n")
            values = ["0x%05x" % int(table[cluster][cw], 2) for cw in range(929)]
            for at in range(0, 929, 10):
                f.write("        " + ", ".join(values[at:at + 10]) + ",\n")
            f.write("    },\n")
        f.write("};\n\n}  // namespace imgforge::render::pdf417\n")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "imgforge", "ops", "render", "pdf417_tables.cpp")
    table, symbols = collect()
    write(table, out)
    print("%d symbols, 3 x 929 patterns written to %s" % (symbols, out))


if __name__ == "__main__":
    main()
