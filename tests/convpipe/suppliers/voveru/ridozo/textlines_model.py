#!/usr/bin/python3
"""Model of the text-line mask, typed from its twelve stages.

Usage: textlines_model.py DIR
DIR/manifest holds lines "NAME W H DPI"; NAME.src holds W x H bytes (non-zero = set).
Writes NAME.exp: the mask (W x H bytes of 0 and 1). Boxes are the 4-connected components
of scipy.ndimage.label with find_objects (pixel and run counts from the labels), at least
max(dpi // 50 // 2, 1) wide and max(dpi // 25 // 2, 3) high, ordered as the walk delivers
them: by bottom row descending, then by the column of the rightmost run in the bottom
row descending. Stage 9 keeps the text list sorted by bottom row.
"""
import os
import sys

import numpy as np
from scipy import ndimage


class B:
    def __init__(s, x, y, w, h, pixels, runs):
        s.x, s.w, s.h = x, w, h
        s.top, s.bottom = y, y + h - 1
        s.centre = (2 * h + 1) // 4 + y
        s.pixels, s.members, s.runs = pixels, 1, runs
        s.csum, s.hsum = s.centre, h
        s.dead = False

    def right(s):
        return s.x + s.w


def rows_overlap(a, b):
    return a.top <= b.bottom and a.bottom >= b.top


def cols_overlap(a, b):
    return a.x < b.right() and b.x < a.right()


def col_gap(a, b):
    return max(0, b.x - a.right(), a.x - b.right())


def row_gap(a, b):
    return max(0, b.top - a.bottom, a.top - b.bottom)


def two(p, q):
    return p < 2 * q and q < 2 * p


def inside(i, o):
    return i.x >= o.x and i.right() <= o.right() and i.top >= o.top and i.bottom <= o.bottom


def absorb(r, u, sums):
    right = max(r.right(), u.right())
    r.top, r.bottom = min(r.top, u.top), max(r.bottom, u.bottom)
    r.pixels += u.pixels
    r.members += u.members
    r.runs += u.runs
    if sums:
        r.csum += u.csum
        r.hsum += u.hsum
    r.h = r.bottom - r.top + 1
    r.centre = (r.top + r.bottom) // 2
    r.x = min(r.x, u.x)
    r.w = right - r.x


def tdiv(a, b):
    return int(a / b)


def boxes_of(img, dpi):
    labels, _ = ndimage.label(img, structure=ndimage.generate_binary_structure(2, 1))
    out = []
    minw, minh = max(dpi // 50 // 2, 1), max(dpi // 25 // 2, 3)
    for i, sl in enumerate(ndimage.find_objects(labels), start=1):
        own = labels[sl] == i
        h, w = own.shape
        if w < minw or h < minh:
            continue
        d = np.diff(np.pad(own.astype(np.int8), ((0, 0), (1, 1))), axis=1)
        runs = int((d == 1).sum())
        last = np.flatnonzero(own[-1])[-1] + sl[1].start
        b = B(sl[1].start, sl[0].start, w, h, int(own.sum()), runs)
        out.append((-(b.bottom), -last, b))
    out.sort(key=lambda t: (t[0], t[1]))
    return [t[2] for t in out]


def mask(img, dpi):
    H, W = img.shape
    m = np.zeros_like(img, dtype=bool)
    text = boxes_of(img, dpi)
    if not text:
        return m
    bins = np.zeros(H + 2, np.int64)
    for b in text:
        for k in (b.h - 1, b.h, b.h + 1):
            if 0 <= k <= H + 1:
                bins[k] += 1
    first = 0
    while first < H and bins[first] == 0:
        first += 1
    last = H + 1
    while last > first and bins[last] == 0:
        last -= 1
    groups = []
    for k in range(first, last + 1):
        if bins[k] == 0:
            continue
        if not groups or groups[-1][2] != k - 1:
            groups.append([0, k, k, 0])
        g = groups[-1]
        g[2] = k
        g[3] += int(bins[k])
        g[0] += k * int(bins[k])
    for g in groups:
        g[0] //= g[3]
    dom = 0
    for i in range(1, len(groups)):
        if groups[i][3] > groups[dom][3]:
            dom = i
    dmean, dfirst, dlast, _ = groups[dom]
    b_ = groups[0][0] if dom else dfirst + tdiv(dmean - dfirst, 3)
    lim = 4 * dpi // 5
    maxh = dlast + 1
    for i in range(len(groups) - 1, dom, -1):
        g = groups[i]
        if g[1] >= lim or (g[0] >= lim and g[3] <= 4):
            continue
        maxh = g[2] + 1
        break
    lastg = dom == len(groups) - 1
    T = dmean if lastg else dlast + 1
    E = dlast
    pageh = dlast + 2 if lastg else groups[dom + 1][1]

    def char(r):
        w, h, p, runs = r.w, r.h, r.pixels, r.runs
        wh = w * h
        c1 = w <= W // 2 or w <= 8 * h or w <= 2 * dpi or runs >= w - h
        c2 = w <= dpi or h >= E or ((w <= 8 * h or 5 * p < 4 * wh) and (runs >= w // 2 or w <= 4 * h))
        c3 = (h >= w or h <= E or runs >= w // 2 or (10 * p <= 9 * wh and 7 * p >= wh)) and (h <= maxh or 8 * p >= wh)
        return c1 and c2 and c3

    text = [b for b in text if char(b)]
    n = len(text)
    large = [b for b in text if b.h > maxh]
    text = [b for b in text if b.h <= maxh]
    n -= len(large)
    fifth = dpi // 5
    for p in range(3):
        if not text or (p == 2 and not large):
            break
        cands = large if p == 2 else text
        for r in text:
            if r.dead or (r.h <= T if p == 2 else r.h < b_):
                continue
            reach = r.top - (1 if p == 0 else 4) * r.h
            for u in cands:
                if u.dead or u is r:
                    continue
                if u.bottom < reach:
                    break
                if not rows_overlap(u, r):
                    continue
                lo, hi = min(u.h, r.h), max(u.h, r.h)
                taller = u.h > r.h
                if p == 0:
                    fits = hi <= 3 * lo - lo // 2 if hi > fifth else hi <= 3 * lo
                else:
                    fits = hi <= (2 if taller else 4 if lo <= b_ else 2 if lo > dmean else 3) * lo
                inn = p > 0 and not taller and inside(u, r)
                if not fits and not inn:
                    continue
                left, right = (u, r) if u.x < r.x else (r, u)
                gap = right.x - left.right()
                limit = min(hi // 2 if hi > fifth else hi, fifth) if p == 0 else min(lo, fifth)
                if gap > limit:
                    continue
                if not inn and hi - abs(u.top - r.top) - abs(u.bottom - r.bottom) < hi // 4:
                    continue
                if not ((right.top <= left.centre <= right.bottom) or (left.top <= right.centre <= left.bottom)):
                    continue
                if not inn:
                    absorb(r, u, True)
                u.dead = True
                if p < 2:
                    n -= 1
        text = [t for t in text if not t.dead]
        large = [t for t in large if not t.dead]
    keep = []
    for t in text:
        if t.h < b_ or t.h > 8 * t.w or (t.h == b_ and t.w <= b_):
            n -= 1
        else:
            keep.append(t)
    text = keep
    if large and n > 0:
        for q in large:
            text = [t for t in text if not t.dead]
            if not text:
                q.dead = True
                continue
            mem = [t for t in text if inside(t, q)]
            oth = [t for t in text if not inside(t, q) and cols_overlap(t, q) and rows_overlap(t, q)]
            k = len(mem)
            q.hsum = k
            mh = sum(t.h for t in mem) // k if k else 0
            mw = sum(t.w for t in mem) // k if k else 0
            A = sum(t.w * t.h for t in mem)
            l = sum(1 for t in mem if 2 * t.h < t.w)
            M = ((max(t.bottom for t in mem) - min(t.top for t in mem)) *
                 (max(t.right() for t in mem) - min(t.x for t in mem))) if k else 0
            QA = q.w * q.h
            if k > 0 and M < QA // 8 and mw < 4 * mh:
                X = 0
            elif ((q.h > H // 2 or q.w > W // 2) and q.h > H // 4 and q.w > W // 4 and A > QA // 16 and
                  M > QA // 2 and mw > 2 * mh and (A > QA // 4 or k > n // 2)):
                X = 1
            elif l == 0 and k > 0:
                X = 0
            elif mw > 0 and mw < 4 * mh and 32 * A < QA:
                X = 20
            elif k < 2:
                X = 10
            else:
                v = 0
                for y in mem:
                    for z in mem:
                        if z is y or z.w < 2 * z.h or z.h > 2 * y.h or y.h > 2 * z.h:
                            continue
                        if (rows_overlap(y, z) and col_gap(y, z) < 3 * y.h) or \
                           (cols_overlap(y, z) and row_gap(y, z) < 2 * y.h):
                            v += 1
                            break
                X = 0 if v < k // 2 else 10

            def remove(t):
                nonlocal n
                if not t.dead:
                    t.dead = True
                    n -= 1

            if X == 0:
                for t in mem:
                    remove(t)
            elif X in (10, 20):
                kept = []
                for t in mem:
                    ok = t.h > 0 and ((t.w > 2 * t.h and t.members > 1) if X == 10 else (t.w > 4 * t.h and t.members > 5))
                    if ok:
                        kept.append(t)
                    else:
                        remove(t)
                if len(kept) <= 3:
                    for t in kept:
                        if t.h < 1 or t.members >= 2 * (t.w // t.h):
                            remove(t)
            o = len(oth)
            c = sum(1 for t in oth if t.w > 2 * t.h and t.members > 3)
            if c < o // 3 or c == 0:
                for t in oth:
                    remove(t)
            elif c <= o // 2:
                for t in oth:
                    if not (t.w > 2 * t.h and t.members > 3):
                        remove(t)
        text = [t for t in text if not t.dead]
        large = [t for t in large if not t.dead]
    for v in large:
        if v.dead or v.hsum >= 2:
            continue
        grew = True
        while grew:
            grew = False
            for q in large:
                if q is v or q.dead or q.hsum > 1 or not (q.top <= v.centre <= q.bottom):
                    continue
                lo = min(v.h, q.h)
                d = 3 * lo // 4
                if abs(v.h - q.h) > d or abs(v.top - q.top) > d or abs(v.bottom - q.bottom) > d:
                    continue
                if col_gap(v, q) >= min(lo // 4, dpi // 5):
                    continue
                before = v.members
                absorb(v, q, False)
                q.dead = True
                grew = v.members > before
                if grew:
                    break
    large = [t for t in large if not t.dead]

    def strong(t):
        return t.members > 5 or (3 * t.h < t.w and t.members > 2)

    for q in large:
        if strong(q):
            i = next((i for i, t in enumerate(text) if t.bottom < q.bottom), len(text))
            text.insert(i, q)
    for v in text:
        if v.dead or strong(v):
            continue
        h = v.h
        Y = C = D = None
        g = a = dd = 0
        for o in text:
            if o is v or o.dead:
                continue
            if cols_overlap(o, v):
                gap = row_gap(v, o)
                if Y is None or gap < g:
                    Y, g = o, gap
            if not (rows_overlap(o, v) and (o.top < v.centre < o.bottom or v.top < o.centre < v.bottom)):
                continue
            gap = col_gap(v, o)
            if C is None or gap < a:
                C, a = o, gap
            if two(o.h, h) and (D is None or gap < dd):
                D, dd = o, gap
        ok = D is not None and dd < 3 * h
        if not ok and Y is not None:
            shared = min(v.right(), Y.right()) - max(v.x, Y.x)
            ok = (g < 3 * h and two(Y.h, h)) or \
                 (g < h and (v.w // 2 < shared or g == 0) and (2 * h < v.w or (C is not None and a < h // 2)))

        def weak(o):
            return o.members < 6 and not (3 * h < o.w and o.members >= 3)

        if not ok or (Y is not None and C is not None and v.w < h and weak(Y) and weak(C)):
            v.dead = True
    text = [t for t in text if not t.dead]
    n = len(text)
    if n:
        mm = sum(1 for t in text if t.h < pageh)
        l = sum(1 for t in text if 4 * t.h < t.w)
        tt = sum(1 for t in text if 4 * t.h < t.w and t.h < pageh)
        s = 0
        for b in text:
            for o in text:
                if o is b or not two(o.h, b.h):
                    continue
                line = rows_overlap(o, b) and (o.top <= b.centre <= o.bottom or b.top <= o.centre <= b.bottom)
                if (line and col_gap(b, o) < 3 * b.h) or \
                   (cols_overlap(o, b) and 3 * o.h < o.w and row_gap(b, o) < 2 * b.h):
                    s += 1
                    break
        minx = min(t.x for t in text)
        maxr = max(t.right() for t in text)
        mint = min(t.top for t in text)
        maxb = max(t.bottom for t in text)
        few = (l < n // 2 and s < n // 2) or (l < n // 5 and s < 2 * n // 3 and n < 20)
        narrow = maxr - minx < W // 2
        across, down = maxr - minx, maxb - mint
        spread = across >= W // 4 and down >= H // 4 and (not narrow or down >= H // 2)
        if (narrow and few) or (not narrow and few and down < H // 2) or (not spread and l <= 0 and n <= 19) or \
           not (2 * n // 3 >= mm or n < 21 or tt >= mm // 5 or l >= n // 4):
            text = [t for t in text if not (t.w < 8 * t.h or t.members < 3)]
    for t in text:
        m[t.top:t.bottom + 1, t.x:t.x + t.w] = True
    return m


def main():
    d = sys.argv[1]
    for line in open(os.path.join(d, "manifest")):
        name, w, h, dpi = line.split()
        w, h, dpi = int(w), int(h), int(dpi)
        img = np.fromfile(os.path.join(d, name + ".src"), np.uint8).reshape(h, w) != 0
        mask(img, dpi).astype(np.uint8).tofile(os.path.join(d, name + ".exp"))


if __name__ == "__main__":
    main()
