#!/usr/bin/env python3
"""NumPy and SciPy models of the two halftone highlight protections.

Each case: a non-background mask "in" (lines x width, 1 where the pixel carries
nonBackgnd.yes), the sizes seh, sev, seclose, seopen, the operation (op) and "out", the
pixels that get htProtect.yes.

htprotect, as a whole-image definition. A placement of an a-wide, b-high element lies
wholly inside the image; an opening keeps the pixels covered by a placement that lies
wholly inside the set; a closing adds the pixels covered by no placement that lies wholly
outside it (the complement of the opening of the complement).
  H = N opened by seh x 1, V = N opened by 1 x sev, S = N and not (H or V),
  C = S closed by seclose x seclose, O = C opened by seopen x seopen, out = N or O.
The placements are found by SciPy's erosion with a zero border (an element that reaches
past the image never fits), the opening rebuilt by OR-ing each fitting placement back.

htprotect2, its seven steps over the whole mask. A row pass of size a takes the pixels
x - a//2 .. x + (a - a//2 - 1), with 0 past the row's ends for dilation and erosion alike;
a column pass the rows y - a//2 .. y - a//2 + a - 1 that lie in the image. A closing is
the dilation then the erosion, an opening the reverse.
  C = column closing of A by sev, B = row closing of A by seh, D = (C and B) xor A,
  B = row closing of D by seopen, C = column closing of B by seopen,
  B = row opening of C by seclose, D = column opening of B by seclose, out = A or D.

Usage: htprotect_model.py CASEFILE
"""
import os
import sys

import numpy as np
from scipy import ndimage

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def opening(x, a, b):
    """Opening by an a-wide, b-high rectangle placed only inside the image."""
    h, w = x.shape
    out = np.zeros_like(x)
    if a > w or b > h:
        return out
    # fits[ty, tx]: the placement with its top left at (tx, ty) lies wholly in the set.
    fits = np.ones((h - b + 1, w - a + 1), bool)
    for j in range(b):
        for i in range(a):
            fits &= x[j:j + h - b + 1, i:i + w - a + 1]
    # The same placements from SciPy: the centred erosion with a zero border, shifted to
    # the top left.
    cy, cx = b // 2, a // 2
    eroded = ndimage.binary_erosion(x, structure=np.ones((b, a), bool), border_value=0)
    assert np.array_equal(eroded[cy:cy + h - b + 1, cx:cx + w - a + 1], fits)
    for j in range(b):
        for i in range(a):
            out[j:j + h - b + 1, i:i + w - a + 1] |= fits
    return out


def closing(x, a, b):
    return ~opening(~x, a, b)


def htprotect(n, seh, sev, seclose, seopen):
    h = opening(n, seh, 1)
    v = opening(n, 1, sev)
    s = n & ~(h | v)
    c = closing(s, seclose, seclose)
    o = opening(c, seopen, seopen)
    return n | o


def row_pass(x, a, dilate):
    h, w = x.shape
    left, right = a // 2, a - a // 2 - 1
    padded = np.zeros((h, w + left + right), bool)
    padded[:, left:left + w] = x
    out = padded[:, 0:w].copy()
    for d in range(1, a):
        part = padded[:, d:d + w]
        out = out | part if dilate else out & part
    return out


def column_pass(x, a, dilate):
    h, w = x.shape
    out = np.zeros_like(x) if dilate else np.ones_like(x)
    for y in range(h):
        rows = x[max(0, y - a // 2):min(h, y - a // 2 + a)]
        out[y] = rows.any(axis=0) if dilate else rows.all(axis=0)
    return out


def row_close(x, a):
    return row_pass(row_pass(x, a, True), a, False)


def row_open(x, a):
    return row_pass(row_pass(x, a, False), a, True)


def col_close(x, a):
    return column_pass(column_pass(x, a, True), a, False)


def col_open(x, a):
    return column_pass(column_pass(x, a, False), a, True)


def htprotect2(a_plane, seh, sev, seclose, seopen):
    a = a_plane.copy()
    c = col_close(a, sev)
    b = row_close(a, seh)
    d = (c & b) ^ a
    b = row_close(d, seopen)
    c = col_close(b, seopen)
    b = row_open(c, seclose)
    d = col_open(b, seclose)
    return a | d


def halftone_page(rng, h, w):
    """Text-like solid blocks, a halftoned highlight of dots spaced 3 apart, lone dots and
    noise."""
    n = np.zeros((h, w), bool)
    n[2:9, 3:20] = True                      # solid: on runs both ways
    n[12:30:3, 25:55:3] = True               # a dot field
    n[min(h - 2, 40), min(w - 3, 60)] = True  # a lone dot
    n |= rng.random((h, w)) < 0.02
    return n


def case(name, op, n, sizes):
    n = np.asarray(n, bool)
    model = htprotect if op == "htprotect" else htprotect2
    out = model(n, *sizes)
    return opcases.Case(name=name, op=op, width=n.shape[1], lines=n.shape[0], seh=sizes[0], sev=sizes[1],
                        seclose=sizes[2], seopen=sizes[3],
                        data={"in": n.astype(np.uint8).tobytes(), "out": out.astype(np.uint8).tobytes()})


def main():
    rng = np.random.default_rng(23119)
    made = []
    for op in ("htprotect", "htprotect2"):
        page = halftone_page(rng, 47, 71)
        made.append(case(f"{op} halftone page 5 5 3 3", op, page, (5, 5, 3, 3)))
        made.append(case(f"{op} halftone page 4 6 5 2", op, page, (4, 6, 5, 2)))
        made.append(case(f"{op} halftone page 1 1 1 1", op, page, (1, 1, 1, 1)))
        wide = rng.random((9, 150)) < 0.3   # more than two words a row
        made.append(case(f"{op} 150 wide 7 3 4 3", op, wide, (7, 3, 4, 3)))
        made.append(case(f"{op} dense 20 x 20 3 3 6 4", op, rng.random((20, 20)) < 0.5, (3, 3, 6, 4)))
        made.append(case(f"{op} one line", op, rng.random((1, 40)) < 0.4, (3, 3, 3, 3)))
        # Elements taller than the image: no placement fits.
        made.append(case(f"{op} shorter than the elements", op, rng.random((4, 33)) < 0.4, (3, 6, 5, 5)))
        big = np.zeros((30, 64), bool)
        big[5:25, 5:60] = True
        big[15, 30] = False                 # one background pixel inside
        made.append(case(f"{op} hole in a block", op, big, (5, 5, 3, 3)))
    # A highlight as a checkerboard of dots: both closings fill the paper between them.
    board = np.zeros((40, 48), bool)
    board[8:32, 8:40] = (np.add.outer(np.arange(24), np.arange(32)) % 2) == 0
    board[2, 2] = True
    for op in ("htprotect", "htprotect2"):
        made.append(case(f"{op} checkerboard highlight 3 3 3 3", op, board, (3, 3, 3, 3)))
    out = htprotect2(board, 3, 3, 3, 3)
    assert out[10:30, 10:38].all() and not out[2, 3]
    # Row gaps of 1, 2 and 3 between full rows: the row closing of 3 fills the first two.
    gaps = np.zeros((3, 20), bool)
    gaps[[0, 2], :] = True
    gaps[1, :] = True
    gaps[1, [3, 6, 7, 12, 13, 14]] = False
    made.append(case("htprotect2 row gaps of 1, 2 and 3", "htprotect2", gaps, (3, 3, 1, 1)))
    out = htprotect2(gaps, 3, 3, 1, 1)
    assert out[1, [3, 6, 7]].all() and not out[1, [12, 13, 14]].any()
    opcases.write(sys.argv[1], made)


if __name__ == "__main__":
    main()
