#!/usr/bin/python3
"""Model of the enclosed text-region mask, typed from its seven stages.

Usage: regionmask_model.py DIR
DIR/manifest holds lines "NAME W H DPI"; NAME.src holds W x H bytes (non-zero = set).
Writes NAME.exp, the mask (W x H bytes of 0 and 1), and NAME.cand, the candidates of the
component walk in list order, one line "x firstRow width rows ink extents runs left right"
each (left and right: the sums of the rows' end columns).

Components and boxes are the 4-connected components of scipy.ndimage.label. The walk
delivers a component at the row after its bottom row, those of one row by the column of
the rightmost run in their bottom row; lists built by prepending run the other way.
Members are prepended to their candidate's list as they are taken from the box list.
Divisions are integer divisions (floor on the non-negative values they meet), ratios
such as "v / 2" included; a mean over no rows is 0; "within a factor f" means neither
more than f times the other.
"""
import os
import sys

import numpy as np
from scipy import ndimage

FOUR = ndimage.generate_binary_structure(2, 1)


def rnd(a, b):
    """a / b to the nearest integer: half the divisor added before dividing; 0 for b = 0."""
    return (a + b // 2) // b if b else 0


def factor(a, b, f):
    return a <= f * b and b <= f * a


def row_runs(row):
    """Runs (start, end inclusive) of a boolean row, left to right."""
    d = np.diff(np.concatenate(([0], row.astype(np.int8), [0])))
    return list(zip(np.flatnonzero(d == 1).tolist(), (np.flatnonzero(d == -1) - 1).tolist()))


def components(img, minw, minh):
    """(x, y, w, h, pixels, rows) per 4-connected component of at least minw x minh, in
    delivery order; rows[i] lists the runs of row y + i left to right."""
    labels, _ = ndimage.label(img, structure=FOUR)
    out = []
    for i, sl in enumerate(ndimage.find_objects(labels), start=1):
        h, w = sl[0].stop - sl[0].start, sl[1].stop - sl[1].start
        if w < minw or h < minh:
            continue
        own = labels[sl] == i
        x0 = sl[1].start
        rows = [[(a + x0, b + x0) for a, b in row_runs(r)] for r in own]
        bottom = sl[0].stop - 1
        out.append(((bottom, rows[-1][-1][0]), (x0, sl[0].start, w, h, int(own.sum()), rows)))
    out.sort(key=lambda t: t[0])
    return [t[1] for t in out]


class Row:
    """A component row: its runs left to right, run count and ink length."""

    def __init__(s, runs):
        s.runs = list(runs)

    def count(s):
        return len(s.runs)

    def ink(s):
        return sum(b - a + 1 for a, b in s.runs)

    def left(s):
        return s.runs[0][0]

    def right(s):
        return s.runs[-1][1]

    def extent(s):
        return s.right() - s.left() + 1


# ---- Stage 1: the row scan of one component ----

def right_cluster(row, g):
    """(first index, start, end, set off) of the rightmost cluster."""
    r = row.runs
    j = len(r) - 1
    while j > 0 and r[j][0] - r[j - 1][1] - 1 < g:
        j -= 1
    return j, r[j][0], r[-1][1], j > 0


def left_cluster(row, g, s):
    """(count, start, end, set off) of the leftmost cluster."""
    r = row.runs
    start = r[0][0]
    j = 0
    while j < len(r) and r[j][1] - start <= s:
        j += 1
    if j == 0:
        return 0, start, start, False
    return j, start, r[j - 1][1], j < len(r) and r[j][0] - r[j - 1][1] - 1 >= g


def strip_right(rows, dpi, g, s):
    h = len(rows)
    i = 0
    while i < h:
        cl = []
        j = i
        while j < h and rows[j].count() >= 2:
            c = right_cluster(rows[j], g)
            if not c[3] or c[2] - c[1] > s:
                break
            if cl and not (c[2] >= cl[-1][1] and cl[-1][2] >= c[1]):
                break
            cl.append(c)
            j += 1
        if len(cl) > dpi // 4:
            cmin = min(c[1] for c in cl)
            for r, c in zip(range(i, j), cl):
                rows[r].runs = rows[r].runs[:c[0]]
            while j < h and rows[j].count() >= 2:
                r = rows[j].runs
                k = len(r)
                while k > 0 and r[k - 1][1] >= cmin:
                    k -= 1
                if k == len(r) or k == 0 or r[k][0] < cmin - 3 or r[-1][1] - r[k][0] > s:
                    break
                rows[j].runs = r[:k]
                j += 1
        i = max(j, i + 1)


def strip_left(rows, dpi, g, s):
    h = len(rows)
    i = 0
    while i < h:
        cl = []
        j = i
        while j < h and rows[j].count() >= 2:
            c = left_cluster(rows[j], g, s)
            if not c[3]:
                break
            if cl and not (c[2] >= cl[-1][1] and cl[-1][2] >= c[1]):
                break
            cl.append(c)
            j += 1
        if len(cl) > dpi // 4:
            for r, c in zip(range(i, j), cl):
                rows[r].runs = rows[r].runs[c[0]:]
        i = max(j, i + 1)


def ink_jumps(rows, i):
    h = len(rows)
    if not (3 < i < h - 3):
        return False
    ia = sum(rows[r].ink() for r in range(i - 3, i))
    na = sum(rows[r].count() for r in range(i - 3, i))
    ib = sum(rows[r].ink() for r in range(i, i + 3))
    nb = sum(rows[r].count() for r in range(i, i + 3))
    above, below = ia // 3, ib // 3
    ma, mb = rnd(ia, na), rnd(ib, nb)
    return (below > 16 * above and ma > 0 and mb > 64 * ma) or (above > 16 * below and mb > 0 and ma > 64 * mb)


def stripes_pass(rows, k, width, extents, dpi, F):
    G = rnd(extents, k)
    big = [i for i in range(k) if rows[i].extent() >= G]
    span = [rows[i].ink() for i in range(big[0], big[-1] + 1)] if big else []
    n = len(span)
    if n <= 1 or (width < k and n <= F):
        return False
    Q = rnd(sum(span), n)
    D = rnd(sum(abs(v - Q) for v in span), n)
    lo = [v for v in span if v < Q]
    hi = [v for v in span if v >= Q]
    Qlo, Qhi = rnd(sum(lo), len(lo)), rnd(sum(hi), len(hi))
    S, T = min(span), max(span)
    R = min(Qhi - Q, Q - Qlo)
    weak_hi = Qhi - Q < (T - Q) // 3
    weak_lo = Q - Qlo < (Q - S) // 3
    not_tall = 4 * width >= k or width >= dpi
    not_wide = 8 * k >= width or k >= dpi
    if not_tall and not_wide:
        if factor(Qhi - Q, Q - Qlo, 2):
            R //= 2
        return not (T - S < F or weak_hi or weak_lo or D < R)
    return not (T - S < F or (weak_hi and weak_lo) or D < R // 3)


def band_passes(rows, top, ring, cur, dpi):
    """rows: the band's rows; top: its first row on the page."""
    F = dpi // 14
    k = len(rows)
    t = min(r.left() for r in rows)
    u = max(r.right() for r in rows)
    I = u - t + 1
    v = max(r.extent() for r in rows)
    first = np.full(I, -1, np.int64)
    last = np.full(I, -1, np.int64)
    H = A = 0
    for i, r in enumerate(rows):
        for a, b in r.runs:
            H = max(H, b - a + 1)
            seg = first[a - t:b - t + 1]
            seg[seg < 0] = i
            last[a - t:b - t + 1] = i
        for (a0, b0), (a1, b1) in zip(r.runs, r.runs[1:]):
            A = max(A, a1 - b0 - 1)
    if not (H >= A and H >= v // 2):
        return False
    tall_col = (first >= 0) & (last - first + 1 > k // 2)
    cols = np.flatnonzero(tall_col)
    p = q = 0
    if len(cols):
        inner = np.concatenate(([0], tall_col[cols[0]:cols[-1] + 1].astype(np.int8), [0]))
        edges = np.flatnonzero(np.diff(inner))
        stretches = edges[1::2] - edges[::2]
        p, q = len(stretches) - 1, int(stretches.max())
    if not ((k >= 4 * F or I >= 6 * k or H >= 2 * v // 3) and p <= 1 and q >= (u - t) // 3):
        return False
    single = [i for i, r in enumerate(rows) if r.count() == 1 and r.runs[0][1] - r.runs[0][0] + 1 > (u - t) // 2]
    am, ao = (single[0], single[-1]) if single else (0, 0)
    tall = k > 2 * (u - t) + 2
    if tall and not (I >= dpi or ao - am >= k // 2):
        return False
    if not (ao >= am or k <= dpi or I <= dpi or H >= 3 * v // 5 or I >= 2 * k or k >= 2 * (u - t) + 2):
        return False
    bins = np.zeros(I + 2, np.int64)
    L = 0
    for i, r in enumerate(rows):
        if r.ink() > r.extent() // 2:
            L = max(L, r.count())
        for (a0, b0), (a1, b1) in zip(r.runs, r.runs[1:]):
            n = a1 - b0 - 1
            mid = max(0, (b0 + 1 + a1 - 1) // 2 - t)
            if 0 <= first[mid] < i < last[mid]:
                if n > 0:
                    bins[n - 1] += 1
                bins[n] += 1
                bins[n + 1] += 1
    if not (L > 1 if tall else L > 5):
        return False
    nz = np.flatnonzero(bins)
    M = int(nz[-1]) if len(nz) else 0
    N = int(np.argmax(bins))
    if N < F:
        c = 8 * N
    else:
        valley = I < 2 * k and any(
            bins[j] < bins[j - 2] and bins[j] < bins[j - 1] and bins[j] < bins[j + 1] and bins[j] < bins[j + 2] and
            bins[j - 1] < bins[j - 2] and bins[j + 1] < bins[j + 2] for j in range(2, N - 1))
        c = 2 * N + 1 if valley else 6 * N
    if N < F // 2:
        c += N
    c = min(c, M)
    ns = np.arange(len(bins))
    a = int((ns * bins)[1:c].sum()) if c > 1 else 0
    b = int((ns * bins)[max(c, 0):M + 1].sum())
    if dpi < I and c < I and dpi < k and (4 * dpi < I or 4 * dpi < k):
        bottom = top + k - 1
        for slot, rec in enumerate(ring):
            if slot == cur or rec is None:
                continue
            rx, ry, rw, rh, rext = rec
            if not (rx > t and rx + rw - 1 < u and ry > top and ry + rh - 1 < bottom):
                continue
            if all(r.left() < rx and r.right() > rx + rw - 1 for r in rows[:-1]):
                b -= rext
    if not (u - t >= 16 * (k - 1) or a // 2 >= b):
        return False
    return stripes_pass(rows, k, I, sum(r.extent() for r in rows), dpi, F)


class Candidate:
    def __init__(s, rows, top):
        s.x = min(r.left() for r in rows)
        s.first = top
        s.width = max(r.right() for r in rows) - s.x + 1
        s.k = len(rows)
        s.lefts = [r.left() for r in rows]
        s.rights = [r.right() for r in rows]
        s.ink = sum(r.ink() for r in rows)
        s.extents = sum(r.extent() for r in rows)
        s.runs = sum(r.count() for r in rows)
        s.members = []


class Scan:
    def __init__(s, dpi):
        s.dpi, s.pos, s.ring, s.cands = dpi, 0, [None] * 10, []

    def component(s, x, y, w, h, runs):
        dpi = s.dpi
        if w < dpi and h > 4 * w:
            return
        g, sw, F = 4 * dpi // 5, dpi // 8, dpi // 14
        rows = [Row(r) for r in runs]
        s.ring[s.pos] = (x, y, w, h, sum(r.extent() for r in rows))
        if w < 8 * h or h > dpi:
            strip_right(rows, dpi, g, sw)
            strip_left(rows, dpi, g, sw)
        bands = []
        start = 0
        widest = rows[0].extent()
        for i in range(1, h):
            steady = factor(rows[i].extent() - 1, rows[i - 1].extent() - 1, 3) and \
                (widest <= 2 * dpi or not ink_jumps(rows, i))
            if steady:
                widest = max(widest, rows[i].extent())
                continue
            bands.append((start, i))
            start, widest = i, rows[i].extent()
        bands.append((start, h))
        for a, b in bands:
            if b - a < max(F, 1):
                continue
            if band_passes(rows[a:b], y + a, s.ring, s.pos, dpi):
                s.cands.insert(0, Candidate(rows[a:b], y + a))
        s.pos = (s.pos + 1) % 10
        s.ring[s.pos] = None


# ---- Stages 2 to 7 ----

def shape_passes(c, dpi):
    m = max(dpi // 14, 3)
    t, v = c.width, c.k
    if not (c.ink >= c.extents // 2 and c.ink < c.extents - 4 * m and t >= max(dpi // 7, 1) and v >= m and
            (t >= 8 * m or v >= 8 * m) and c.runs > v and (t >= dpi or v <= 6 * t)):
        return False

    def edges():
        return abs(sum(c.lefts) // v - c.x) <= m and abs(sum(c.rights) // v - (c.x + t)) <= m

    widths = [r - l + 1 for l, r in zip(c.lefts, c.rights)]
    if t < v:
        wide = [i for i, wr in enumerate(widths) if wr >= t // 2]
        if not wide or wide[-1] - wide[0] < v // 2:
            return False
        between = widths[wide[0]:wide[-1] + 1]
        if min(between) < max(between) // 2:
            return False
        if 2 * t < v and t < dpi and not edges():
            return False
    elif v < dpi // 2 and 3 * v >= t and not edges():
        return False
    return True


class Box:
    def __init__(s, x, y, w, h, pixels, runs):
        s.x, s.w, s.h = x, w, h
        s.top, s.bottom = y, y + h - 1
        s.centre = (2 * h + 1) // 4 + y
        s.pixels, s.members, s.runs = pixels, 1, runs
        s.csum = s.centre
        s.sq = s.centre * s.centre

    def right(s):
        return s.x + s.w


def boxes_of(img, minw, minh):
    """The boxes of the 4-connected components of img, in list order (last delivered first)."""
    labels, _ = ndimage.label(img, structure=FOUR)
    out = []
    for i, sl in enumerate(ndimage.find_objects(labels), start=1):
        h, w = sl[0].stop - sl[0].start, sl[1].stop - sl[1].start
        if w < minw or h < minh:
            continue
        own = labels[sl] == i
        d = np.diff(np.pad(own.astype(np.int8), ((0, 0), (1, 1))), axis=1)
        runs = int((d == 1).sum())
        last = int(np.flatnonzero(own[-1])[-1]) + sl[1].start
        out.append(((-(sl[0].stop - 1), -last), Box(sl[1].start, sl[0].start, w, h, int(own.sum()), runs)))
    out.sort(key=lambda t: t[0])
    return [t[1] for t in out]


def rows_overlap(a, b):
    return a.top <= b.bottom and b.top <= a.bottom


def cols_overlap(a, b):
    return a.x < b.right() and b.x < a.right()


def inside(i, o):
    return i.x >= o.x and i.right() <= o.right() and i.top >= o.top and i.bottom <= o.bottom


def joins(m, o, dpi):
    if not rows_overlap(m, o):
        return False
    if not inside(o, m):
        if (m.h >= dpi or o.h >= dpi) and not factor(m.h, o.h, 3):
            return False
        gap = max(0, o.x - m.right(), m.x - o.right())
        if gap > 2 * max(m.h, o.h):
            return False
    return m.top <= o.centre <= m.bottom or o.top <= m.centre <= o.bottom


def merge_lines(c, dpi):
    mem = c.members
    i = 0
    while i < len(mem):
        m = mem[i]
        while True:
            j = next((j for j, o in enumerate(mem) if o is not m and joins(m, o, dpi)), None)
            if j is None:
                break
            o = mem.pop(j)
            if j < i:
                i -= 1
            m.pixels += o.pixels
            m.runs += o.runs
            if not inside(o, m):
                right = max(m.right(), o.right())
                m.top, m.bottom = min(m.top, o.top), max(m.bottom, o.bottom)
                m.csum += o.csum
                m.sq += o.sq
                m.members += o.members
                m.h = m.bottom - m.top + 1
                m.centre = (m.top + m.bottom) // 2
                m.x = min(m.x, o.x)
                m.w = right - m.x
        i += 1


def line_like(c, b, others, m, page_w):
    w, h = b.w, b.h
    if b.members > 1 and w >= 2 * h and 5 * w * h >= 3 * c.extents:
        return True
    if not (h >= 2 * m and b.top >= c.first and b.bottom < c.first + c.k and
            (w * h < 10 * b.pixels or 8 * h < w) and b.members > 2 and 3 * h < w):
        return False
    if any(o is not b and cols_overlap(o, b) and o.top <= b.centre <= o.bottom for o in others):
        return False
    if w < 8 * h and b.members > 1:
        n = b.members
        mean = b.csum // n
        if b.sq // n - mean * mean > h * h // 9 or abs(mean - b.centre) > h // 3:
            return False
    if not (c.x <= 0 or c.x + c.width >= page_w):
        out = sum(1 for r in range(b.top, b.bottom + 1)
                  if b.x < c.lefts[r - c.first] or b.right() - 1 > c.rights[r - c.first])
        if out > h // 5:
            return False
    return True


def content_passes(c, dpi, m, page_w):
    mem = c.members
    o, t, v = len(mem), c.k, c.width
    if o < 1:
        return False
    if v < 2 * t and t < 2 * v and o > 2 and v < 3 * dpi and t < 3 * dpi:
        both = sum(1 for a, b in zip(mem, mem[1:]) if rows_overlap(a, b) and cols_overlap(a, b))

        def near(a, b):
            gap = max(b.top - a.bottom - 1, a.top - b.bottom - 1, 0)
            return cols_overlap(a, b) and factor(a.h, b.h, 2) and gap < a.h + b.h

        stacked = sum(1 for i, a in enumerate(mem)
                      if (i > 0 and near(a, mem[i - 1])) or (i + 1 < o and near(a, mem[i + 1])))
        if both >= (2 * o - 2) // 3 or stacked < o // 2:
            return False
    if not (t < 2 * v or v > dpi):
        return False
    marks = np.zeros(t, np.int64)

    def mark(b, value):
        lo, hi = max(0, b.top - c.first), min(t - 1, b.top + b.h - c.first)
        marks[lo:hi + 1] = np.maximum(marks[lo:hi + 1], value)

    for b in mem:
        mark(b, 1)
    if any(b.h > dpi and b.members < 6 for b in mem):
        return False
    line_area = total = 0
    lines = 0
    for b in mem:
        total += b.w * b.h
        if line_like(c, b, mem, m, page_w):
            lines += 1
            mark(b, 2)
            line_area += b.w * b.h
    if lines == 0 or line_area < total // 2:
        return False
    i = 0
    while i < t:
        if marks[i]:
            i += 1
            continue
        j = i
        while j < t and not marks[j]:
            j += 1
        if i > 0 and j < t and marks[i - 1] == marks[j]:
            marks[i:j] = marks[j]
        i = j
    marked = int((marks != 0).sum())
    return not (marked // 2 >= int((marks == 2).sum()))


def paint(c, dst):
    for i in range(c.k):
        dst[c.first + i, c.lefts[i]:c.rights[i] + 1] = True


def mask(img, dpi):
    H, W = img.shape
    out = np.zeros((H, W), bool)
    scan = Scan(dpi)
    for x, y, w, h, _, runs in components(img, max(dpi // 7, 1), max(dpi // 14, 3)):
        scan.component(x, y, w, h, runs)
    walked = list(scan.cands)
    cands = [c for c in scan.cands if shape_passes(c, dpi)]
    if not cands:
        return out, walked
    scratch = np.zeros((H, W), bool)
    for c in cands:
        paint(c, scratch)
    scratch &= img
    m = max(dpi // 50, 3)
    boxes = [b for b in boxes_of(~scratch, max(dpi // 100, 1), max(dpi // 50, 3))
             if not (b.w >= 2 * b.h and 4 * b.w * b.h < 5 * b.pixels)]

    def in_cand(b, c):
        return b.x >= c.x and b.right() <= c.x + c.width and b.top >= c.first and b.bottom < c.first + c.k

    def holds(b, c):
        return c.x >= b.x and c.x + c.width <= b.right() and c.first >= b.top and c.first + c.k - 1 <= b.bottom

    for c in cands:
        rest = []
        for b in boxes:
            if not in_cand(b, c):
                rest.append(b)
            elif b.h < dpi or not any(o is not c and holds(b, o) for o in cands):
                c.members.insert(0, b)
        boxes = rest
    kept = []
    for c in cands:
        merge_lines(c, dpi)
        if content_passes(c, dpi, m, W):
            kept.append(c)
    for c in kept:
        if c.members:
            paint(c, out)
    return out, walked


def main():
    d = sys.argv[1]
    for line in open(os.path.join(d, "manifest")):
        name, w, h, dpi = line.split()
        w, h, dpi = int(w), int(h), int(dpi)
        img = np.fromfile(os.path.join(d, name + ".src"), np.uint8).reshape(h, w) != 0
        m, walked = mask(img, dpi)
        m.astype(np.uint8).tofile(os.path.join(d, name + ".exp"))
        with open(os.path.join(d, name + ".cand"), "w") as f:
            for c in walked:
                f.write(f"{c.x} {c.first} {c.width} {c.k} {c.ink} {c.extents} {c.runs} {sum(c.lefts)} {sum(c.rights)}\n")


if __name__ == "__main__":
    main()
