#!/usr/bin/env python3
"""Judges the lossy tokenizer's three dilation tables against the rules, computed apart.

  jbt_dilate_model.py CASES ANSWERS

Each case (tests/support/opcases.py) holds in block "tables" 3 x 8192 bytes (separating,
cross, square table) indexed by the 13-bit diamond index. The answer adds "differences"
(the count of entries that disagree with the rules) and "first" (the first ten of them).
"""
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[5] / "tests" / "support"))
import opcases  # noqa: E402

# bit -> (row, column) of the diamond, rows above negative
BITS = [(-2, 0), (-1, -1), (-1, 0), (-1, 1), (0, -2), (0, -1), (0, 0), (0, 1), (0, 2),
        (1, -1), (1, 0), (1, 1), (2, 0)]
N8 = [(dr, dc) for dr in (-1, 0, 1) for dc in (-1, 0, 1) if (dr, dc) != (0, 0)]
N4 = [(-1, 0), (1, 0), (0, -1), (0, 1)]


def picture(index, outside):
    """A 7 x 7 grid around p (at [3, 3]); pixels beyond the diamond take `outside`."""
    g = np.full((7, 7), outside, dtype=np.uint8)
    for b, (r, c) in enumerate(BITS):
        g[3 + r, 3 + c] = (index >> b) & 1
    return g


def count_groups(cells, joinable):
    """Connected groups of a set of cells under 8-adjacency, edges filtered by joinable."""
    cells = list(cells)
    seen, groups = set(), 0
    for start in cells:
        if start in seen:
            continue
        groups += 1
        stack = [start]
        seen.add(start)
        while stack:
            a = stack.pop()
            for b in cells:
                if b not in seen and max(abs(a[0] - b[0]), abs(a[1] - b[1])) == 1 and joinable(a, b):
                    seen.add(b)
                    stack.append(b)
    return groups


def is_simple(g, at, grown=()):
    r, c = at
    black = {(r + dr, c + dc) for dr, dc in N8 if g[r + dr, c + dc] or (r + dr, c + dc) in grown}
    four = all(g[r + dr, c + dc] or (r + dr, c + dc) in grown for dr, dc in N4)
    both_grown = lambda a, b: not (a in grown and b in grown)
    return count_groups(black, both_grown) == 1 and not four


def separating(index):
    g = picture(index, 0)
    p = (3, 3)
    if g[p]:
        return 1
    if not any(g[3 + dr, 3 + dc] for dr, dc in N4):
        return 0
    if not is_simple(g, p):
        return 0
    grown = set()
    for dr, dc in N4:
        m = (3 + dr, 3 + dc)
        if g[m]:
            continue
        others = [(m[0] + a, m[1] + b) for a, b in N4 if (m[0] + a, m[1] + b) != p]
        if not any(g[o] for o in others):
            continue
        if is_simple(picture(index, 0), m) and is_simple(picture(index, 1), m):
            grown.add(m)
    if grown and not is_simple(g, p, grown):
        return 0
    return 1


def edge(index):
    g = picture(index, 0)
    return 2 if g[3, 3] and any(g[3 + dr, 3 + dc] == 0 for dr, dc in N8) else 0


def cross(index):
    g = picture(index, 0)
    return int(g[3, 3] or any(g[3 + dr, 3 + dc] for dr, dc in N4))


def square(index):
    g = picture(index, 0)
    return int(g[2:5, 2:5].any())


def judge(case):
    data = np.frombuffer(case.data["tables"], dtype=np.uint8)
    if data.size != 3 * 8192:
        case["differences"] = 3 * 8192
        case["first"] = "expected 24576 bytes, got %d" % data.size
        return
    bad, first = 0, []
    for t, rule in enumerate((separating, cross, square)):
        for i in range(8192):
            want = rule(i) | edge(i)
            got = int(data[t * 8192 + i])
            if want != got:
                bad += 1
                if bad <= 10:
                    first.append("table %d index %d: want %d got %d" % (t, i, want, got))
    case["differences"] = bad
    case["first"] = "\n".join(first)


if __name__ == "__main__":
    opcases.answer_all(judge)
