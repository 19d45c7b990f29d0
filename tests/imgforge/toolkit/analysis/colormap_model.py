#!/usr/bin/env python3
"""NumPy models of the colour map operations: first colours met (simplemap), a levels grid
(levelsmap), popular and distant cells (diversemap), median cut (heckbertmap) and octree
quantisation (octreemap), each palette sorted by unsigned R, G, B as the operations sort.

Usage: colormap_model.py CASEFILE

Each case gives op, width, lines, parts and the arguments (entries, window, counts,
partial, fast, slow, levels); "samples" holds the 8-bit samples in [line][part][pixel]
order; "out" the palette's records as little-endian int32 (components, then the count for
simplemap with counts).
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def crop(x, y, w, h, width, height):
    x0, x1 = min(max(x, 0), width), min(max(x + w, 0), width)
    y0, y1 = min(max(y, 0), height), min(max(y + h, 0), height)
    return x0, y0, max(x1, x0) - x0, max(y1, y0) - y0


def window_pixels(c, s):
    lines, parts, width = s.shape
    x, y, w, h = crop(*(c["window"] if "window" in c.fields else (0, 0, width, lines)), width, lines)
    return s[y:y + h, :, x:x + w].transpose(0, 2, 1).reshape(-1, parts)


def sort_rows(rows):
    rows = np.array(rows, np.int64).reshape(-1, 3)
    if rows.size == 0:
        return rows
    return rows[np.lexsort((rows[:, 2], rows[:, 1], rows[:, 0]))]


def simplemap(c, px):
    entries = c.fields.get("entries", 256)
    if len(px) == 0:
        return np.zeros((0, px.shape[1]), np.int64)
    cols, first, counts = np.unique(px, axis=0, return_index=True, return_counts=True)
    order = np.argsort(first)[:entries]
    cols, counts = cols[order], counts[order]
    if c.fields.get("counts", 0):
        return np.concatenate([cols, counts[:, None]], axis=1)
    return cols[np.lexsort(cols.T[::-1])]


def levelsmap(c):
    f = [int(v) for v in str(c["levels"]).split()]
    grids = [[int(i * 255 / (n - 1) + 0.5) if n > 1 else 0 for i in range(n)] for n in f]
    return np.array([[a, b, d] for a in grids[0] for b in grids[1] for d in grids[2]], np.int64)


def diversemap(c, px):
    entries = c.fields.get("entries", 256)
    cell = (px[:, 0] // 4) * 4096 + (px[:, 1] // 4) * 64 + px[:, 2] // 4
    counts = np.bincount(cell, minlength=262144).astype(np.int64)
    # Only occupied cells take part; kept in index order, so argmax picks the lowest index.
    idx = np.nonzero(counts)[0]
    counts = counts[idx]
    colour = np.stack([(idx >> 12) * 4, ((idx >> 6) & 63) * 4, (idx & 63) * 4], axis=1)
    dist = np.full(idx.size, 2147483647, np.int64)
    n = min(idx.size, entries)
    out = []
    if n == 0:
        return np.zeros((0, 3), np.int64)
    pick = int(np.argmax(counts))
    for k in range(n):
        if k > 0:
            live = counts > 0
            d = ((colour - colour[pick]) ** 2).sum(axis=1)
            dist = np.where(live, np.minimum(dist, d), dist)
            key = dist if (k % 2 == 1 or k < 10) else counts
            pick = int(np.argmax(np.where(live, key, -1)))
        out.append(colour[pick])
        counts[pick] = 0
    return sort_rows(out)


def heckbertmap(c, px):
    b = 4 if c.fields.get("fast", 0) else 8 if c.fields.get("slow", 0) else 6
    s = 8 - b
    hist = np.zeros((1 << b, 1 << b, 1 << b), np.int64)  # [blue][green][red]
    np.add.at(hist, (px[:, 2] >> s, px[:, 1] >> s, px[:, 0] >> s), 1)
    if c.fields.get("partial", 0):
        hist = (hist > 0).astype(np.int64)
    if hist.sum() == 0:
        return np.zeros((0, 3), np.int64)
    occ = np.nonzero(hist)
    lo = [int(occ[2].min()), int(occ[1].min()), int(occ[0].min())]  # red, green, blue
    hi = [int(occ[2].max()), int(occ[1].max()), int(occ[0].max())]

    def cells(box):
        (l, h) = box
        return hist[l[2]:h[2] + 1, l[1]:h[1] + 1, l[0]:h[0] + 1]

    def median(box, axis, count):
        sums = cells(box).sum(axis=tuple(a for a in range(3) if a != 2 - axis))
        run = np.cumsum(sums)
        at = np.nonzero(run >= max(count // 2, 1))[0]
        return box[0][axis] + (int(at[0]) if at.size else len(sums) - 1)

    boxes = [[(lo, hi), int(hist.sum())]]
    split = 0
    for _ in range(min(c.fields.get("entries", 256), 256) - 1):
        (l, h), count = boxes[split]
        ext = [h[a] - l[a] for a in range(3)]
        axis = ext.index(max(ext))
        m = median((l, h), axis, count)
        ol, oh, nl, nh = list(l), list(h), list(l), list(h)
        if l[axis] == h[axis]:
            ol[axis] = oh[axis] = nl[axis] = nh[axis] = m
        elif m == h[axis]:
            oh[axis] = m - 1
            nl[axis] = m
        else:
            oh[axis] = m
            nl[axis] = m + 1
        fresh = int(cells((nl, nh)).sum())
        boxes[split] = [(ol, oh), count - fresh]
        boxes.append([(nl, nh), fresh])
        cand = [k for k, ((bl, bh), _) in enumerate(boxes) if any(bh[a] > bl[a] for a in range(3))]
        if not cand:
            break
        split = max(cand, key=lambda k: (boxes[k][1], -k))
    add = 0 if b == 8 else 1 << (7 - b)
    out = [[median(box, a, count) * (1 << s) + add for a in range(3)] for box, count in boxes if count > 0]
    return sort_rows(out)


class Node:
    __slots__ = ("parent", "child", "index", "level", "centre", "weight", "count", "sum")

    def __init__(self, parent, index, level, centre):
        self.parent, self.index, self.level, self.centre = parent, index, level, centre
        self.child = [None] * 8
        self.weight, self.count, self.sum = 0, 0, [0, 0, 0]


def octreemap(c, px, width):
    entries = c.fields.get("entries", 256)
    root = Node(None, 0, 0, [128, 128, 128])
    root.parent = root
    root.weight = 2 ** 64 - 1
    n = 32 - width.bit_length()
    shift = [max(n - lv, 0) for lv in range(9)]
    depth, in_use = 8, 1
    by_level = {lv: [] for lv in range(9)}

    def merge(nd):
        p = nd.parent
        p.count += nd.count
        p.sum = [a + b for a, b in zip(p.sum, nd.sum)]
        p.child[nd.index] = None

    for r, g, bl in px.tolist():
        if in_use > 266817 and depth > 1:
            for nd in by_level[depth]:
                if nd.parent.child[nd.index] is nd:
                    merge(nd)
                    in_use -= 1
            by_level[depth] = []
            depth -= 1
        cur = root
        for lv in range(1, depth + 1):
            idx = 4 * (bl > cur.centre[2]) + 2 * (g > cur.centre[1]) + (r > cur.centre[0])
            nxt = cur.child[idx]
            if nxt is None:
                h = 1 << (7 - lv) if lv < 8 else 0
                centre = [cur.centre[k] + (h if (idx >> k) & 1 else -h) for k in range(3)]
                nxt = Node(cur, idx, lv, centre)
                cur.child[idx] = nxt
                by_level[lv].append(nxt)
                in_use += 1
            nxt.weight += 1 << shift[lv]
            cur = nxt
        cur.count += 1
        cur.sum[0] += r
        cur.sum[1] += g
        cur.sum[2] += bl

    def post(nd, out):
        for ch in nd.child:
            if ch is not None:
                post(ch, out)
        out.append(nd)
        return out

    sys.setrecursionlimit(10000)
    order = post(root, [])
    leaves = sum(1 for nd in order if nd.count > 0)
    nxt_t = 1
    while leaves > entries:
        t, nxt_t, leaves = nxt_t, root.weight - 1, 0
        for nd in post(root, []):
            if nd.weight > t:
                leaves += nd.count > 0
                nxt_t = min(nxt_t, nd.weight)
            else:
                merge(nd)
    out = [[(s + nd.count // 2) // nd.count for s in nd.sum] for nd in post(root, []) if nd.count > 0]
    return sort_rows(out)


def model(c, s):
    op = c["op"]
    if op == "levelsmap":
        return levelsmap(c)
    px = window_pixels(c, s)
    if op == "simplemap":
        return simplemap(c, px)
    if op == "diversemap":
        return diversemap(c, px)
    if op == "heckbertmap":
        return heckbertmap(c, px)
    return octreemap(c, px, s.shape[2])


def image(width, lines, colours=None, rng=None, weights=None):
    if colours is None:
        return rng.integers(0, 256, size=(lines, 3, width))
    colours = np.array(colours)
    pick = rng.choice(len(colours), size=(lines, width), p=weights)
    return colours[pick].transpose(0, 2, 1)


def main():
    rng = np.random.default_rng(206)
    made = []

    def add(name, op, s, **fields):
        c = opcases.Case(name=name, op=op, width=s.shape[2], lines=s.shape[0], parts=s.shape[1], **fields)
        c.data["samples"] = s.astype("<i4").tobytes()
        made.append((c, s))

    five = [[10, 20, 30], [200, 0, 5], [10, 20, 31], [0, 0, 0], [255, 128, 1]]
    s = image(9, 7, five, rng)
    add("simplemap 2 of 5, sorted", "simplemap", s, entries=2)
    add("simplemap 2 of 5, counts", "simplemap", s, entries=2, counts=1)
    add("simplemap all, counts", "simplemap", s, counts=1)
    add("simplemap grey", "simplemap", rng.integers(0, 6, size=(5, 1, 8)))
    add("simplemap window", "simplemap", rng.integers(0, 3, size=(12, 3, 14)), window=[3, 2, 6, 7])
    add("levelsmap 2 2 2", "levelsmap", np.zeros((0, 3, 0), np.int64), levels="2 2 2")
    add("levelsmap 3 4 5", "levelsmap", np.zeros((0, 3, 0), np.int64), levels="3 4 5")
    add("diversemap two colours", "diversemap", image(10, 6, [[13, 250, 7], [130, 2, 66]], rng))
    # 300 cells of distinct popularity: the 11th pick is the most popular left.
    cells300 = [[int(a) * 4 + 1, int(b) * 4 + 2, int(d) * 4 + 3] for a, b, d in rng.integers(0, 64, size=(300, 3))]
    cells300 = [list(x) for x in {tuple(x) for x in cells300}]
    w = np.arange(1, len(cells300) + 1, dtype=np.float64)
    add("diversemap 300 cells, 256 entries", "diversemap", image(120, 60, cells300, rng, w / w.sum()))
    add("diversemap random", "diversemap", image(40, 30, rng=rng), entries=32)
    add("heckbertmap one colour", "heckbertmap", image(7, 5, [[200, 200, 200]], rng))
    add("heckbertmap black and white", "heckbertmap", image(16, 9, [[0, 0, 0], [255, 255, 255]], rng), entries=2)
    add("heckbertmap random", "heckbertmap", image(50, 40, rng=rng), entries=16)
    add("heckbertmap partial", "heckbertmap", image(30, 30, [[250, 10, 10], [5, 5, 250], [120, 120, 120]], rng,
                                                     [0.98, 0.01, 0.01]), entries=2, partial=1)
    add("heckbertmap counts", "heckbertmap", image(30, 30, [[250, 10, 10], [5, 5, 250], [120, 120, 120]], rng,
                                                    [0.98, 0.01, 0.01]), entries=2)
    add("heckbertmap fast", "heckbertmap", image(40, 20, rng=rng), entries=64, fast=1)
    add("heckbertmap slow", "heckbertmap", image(40, 20, rng=rng), entries=64, slow=1)
    add("heckbertmap 300 entries", "heckbertmap", image(60, 60, rng=rng), entries=300)
    add("octreemap exact colours", "octreemap", image(20, 10, five, rng), entries=5)
    add("octreemap 128 and 129", "octreemap", image(6, 4, [[128, 128, 128], [129, 128, 128]], rng), entries=2)
    add("octreemap random 16", "octreemap", image(64, 48, rng=rng), entries=16)
    add("octreemap random 64", "octreemap", image(64, 48, rng=rng), entries=64)
    add("octreemap halves up", "octreemap", np.array([[[1, 2], [2, 3], [3, 4]]]), entries=1)
    add("octreemap pruning", "octreemap", image(512, 600, rng=rng), entries=256)
    for op in ("simplemap", "diversemap", "heckbertmap", "octreemap"):
        add(op + " window outside", op, image(10, 10, rng=rng), window=[20, 20, 5, 5])
    out = []
    for c, s in made:
        pal = model(c, s)
        c["count"] = len(pal)
        c.data["out"] = np.asarray(pal, np.int64).astype("<i4").tobytes()
        out.append(c)
    opcases.write(sys.argv[1], out)


if __name__ == "__main__":
    main()
