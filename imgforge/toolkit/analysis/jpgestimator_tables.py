#!/usr/bin/env python3
"""Writes jpgestimator_tables.inc, the JPEG quality estimator's ratio tables.

The luminance table L (quality factors 10 to 100, activities 140 to 239) and the
chrominance table C (10 to 100, activities 220 to 259) are known here only by a few rows,
each by its first ten and its last columns. This stand-in keeps every known value, fills
each known row linearly between its tenth column and its first known last column, and fills
the rows between two known quality factors linearly, column by column; values are rounded
half up. The measured tables replace it when they are at hand.

Usage: jpgestimator_tables.py [OUTPUT]   (standard output without one)
"""
import sys

QUALITIES = range(10, 101)

# quality: (first ten columns, last columns)
L_ROWS = {
    10: ([87, 88, 89, 90, 91, 92, 92, 93, 94, 95], [230, 233, 235, 237, 240, 242]),
    50: ([39, 39, 40, 40, 41, 41, 42, 43, 43, 44], [145, 147, 149, 151, 152, 154]),
    75: ([16, 17, 17, 17, 18, 18, 19, 19, 19, 20], [85, 86, 88, 89, 90]),
    100: ([5, 5, 5, 5, 5, 6, 6, 6, 6, 6], [15, 16, 16, 16, 16, 16, 16]),
}
C_ROWS = {
    10: ([233, 229, 225, 221, 217, 213, 210, 207, 205, 202], [234, 239, 244, 250, 255]),
    75: ([138, 135, 132, 129, 127, 125, 123, 122, 121, 120], [198, 205, 213, 220, 228]),
    100: ([5, 5, 5, 5, 6, 6, 6, 6, 6, 6], [19, 20, 21, 22, 22]),
}


def round_half_up(v):
    return int(v + 0.5)


def known_row(first, last, columns):
    """A known row: its given columns, the gap between them filled linearly (as reals)."""
    row = [None] * columns
    row[: len(first)] = first
    row[columns - len(last):] = last
    a, b = len(first) - 1, columns - len(last)
    for c in range(a + 1, b):
        row[c] = row[a] + (row[b] - row[a]) * (c - a) / (b - a)
    return row


def table(rows, columns):
    known = {q: known_row(f, l, columns) for q, (f, l) in rows.items()}
    given = sorted(known)
    out = []
    for q in QUALITIES:
        lo = max(k for k in given if k <= q)
        hi = min(k for k in given if k >= q)
        if lo == hi:
            out.append([round_half_up(v) for v in known[q]])
            continue
        t = (q - lo) / (hi - lo)
        out.append([round_half_up(a + (b - a) * t) for a, b in zip(known[lo], known[hi])])
    return out


def emit(name, rows):
    lines = ["constexpr std::uint8_t %s[%d][%d] = {" % (name, len(rows), len(rows[0]))]
    for q, row in zip(QUALITIES, rows):
        lines.append("    {%s},  // q %d" % (", ".join(str(v) for v in row), q))
    lines.append("};")
    return "\n".join(lines)


def main():
    text = "\n".join([
        "// Made by imgforge/toolkit/analysis/jpgestimator_tables.py; do not edit. A stand-in for the",
        "// measured tables: the known rows' values are kept, the rest interpolated linearly.",
        "// Rows are quality factors 10 to 100; luminance columns activities 140 to 239 (L / 6 is",
        "// the ratio), chrominance columns activities 220 to 259 (C / 3 is the ratio).",
        emit("luminance_table", table(L_ROWS, 100)),
        emit("chrominance_table", table(C_ROWS, 40)),
        "",
    ])
    if len(sys.argv) > 1:
        with open(sys.argv[1], "w") as f:
            f.write(text)
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main()
