#!/usr/bin/python3
"""A model of the circular-mark detector, written from its description: colour cells,
row and box sums and their scores, the edge search and the pairing of edges into a
centre, and the verification of the 72 x 72 patch (outline scans, mid level, surround,
ink mask, run test, box filters, orientation ring, rotated grids, correlation).

acd_marks_model.py OUT   writes the cases (tests/support/opcases.py format); field
"kind" says which step a case is for, the blocks hold its inputs and what the step must
give (ints little-endian, bytes as they stand)."""
import math
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
sys.path.insert(0, HERE)
import opcases  # noqa: E402
import acd_tables_model  # noqa: E402

# Class 0 "Black" and 2 "Red": references, tolerances and the working levels of each.
REF = {0: (60, 128, 128, 120, 25, 25, 120, 25, 25), 2: (140, 165, 150, 30, 25, 25, 45, 30, 25)}
LEVELS = {0: dict(channel="L", invert=False, ink=180, outline=180, bright=190, mid=160),
          2: dict(channel="a", invert=True, ink=115, outline=120, bright=115, mid=120)}
THRESHOLD = {0: 40, 2: 13}


def ints(values):
    return np.asarray(values, dtype=np.int32).tobytes()


def rnd(v):
    return int(math.floor(abs(v) + 0.5)) * (1 if v >= 0 else -1)


TABLES = acd_tables_model.tables(64)
CHORDS = {r: np.frombuffer(TABLES.data["half_chords_%d" % r], np.int32) for r in (30, 31, 33)}
RING = np.frombuffer(TABLES.data["ring_offsets"], np.int32).reshape(3, 64)
GRID = np.frombuffer(TABLES.data["grid_tables"], np.int32).reshape(4, 384)


class Page:
    def __init__(self, L, a, b, klass):
        self.L, self.a, self.b = L.astype(int), a.astype(int), b.astype(int)
        self.h, self.w = L.shape
        lv = LEVELS[klass]
        raw = self.L if lv["channel"] == "L" else self.a
        self.raw = raw
        self.u = 255 - raw if lv["invert"] else raw
        self.lv = lv


# ---------------- Colour cells and scores ----------------

def colour_mask(L, a, b, klass):
    r = REF[klass]
    match = (L <= r[0] + r[3]) & (np.abs(a.astype(int) - r[1]) <= r[4]) & (np.abs(b.astype(int) - r[2]) <= r[5])
    h, w = L.shape
    bands, cells = h // 8, w // 8
    m = np.zeros((bands, cells), np.uint8)
    for B in range(bands):
        for c in range(cells):
            blk = match[8 * B:8 * B + 8, 8 * c:8 * c + 8]
            if klass == 2:
                m[B, c] = blk.any()
            else:
                m[B, c] = blk[0, 0] or blk[0, 4] or blk[4, 0] or blk[4, 4]
    return m


def scores(mask, threshold):
    """Box-score rows 0 to bands - 4 as the scan finds them."""
    bands, cells = mask.shape
    out = np.zeros((bands - 3, cells), np.int64)
    for m in range(4, bands - 3):
        for c in range(cells):
            if 4 <= c <= cells - 4:
                out[m, c] = mask[m - 4:m + 4, c - 4:c + 4].sum()
        if m < 5 or m > bands - 5:
            continue  # row 4 and the last keep their box sums
        for c in range(5, cells - 4):
            s = out[m, c]
            if s < threshold or s == 64:
                out[m, c] = 0
                continue
            s -= 4 * (mask[m - 4, c - 4] + mask[m - 4, c + 3] + mask[m + 3, c - 4] + mask[m + 3, c + 3])
            for r in (m - 3, m - 2, m + 1, m + 2):
                s -= mask[r, c - 5] + mask[r, c + 4]
            for x in (c - 3, c - 2, c + 1, c + 2):
                s -= mask[m - 5, x] + mask[m + 4, x]
            out[m, c] = max(s, 0)
    return out.astype(np.uint8)


# ---------------- Edges ----------------

def find_edge(p, direction, column, row, bare):
    lv = p.lv
    if direction < 2:
        if not 0 <= column < p.w:
            return -1, -1
        lo, hi = max(0, row - 12), min(p.h, row + 12) - 1
        positions = list(range(lo, hi + 1)) if direction == 0 else list(range(hi, lo - 1, -1))
        sample = lambda q: p.u[q, column]  # noqa: E731
    else:
        if not 0 <= row < p.h:
            return -1, -1
        lo, hi = max(0, column - 12), min(p.w, column + 12) - 1
        positions = list(range(lo, hi + 1)) if direction == 2 else list(range(hi, lo, -1))
        sample = lambda q: p.u[row, q]  # noqa: E731
    cur = prev = 255
    last, run, largest = -10, 0, 0
    first = -1
    for q in positions:
        u = int(sample(q))
        s = 8 * u
        light = u >= lv["bright"] or (u >= lv["mid"] and max(prev, cur) - s < 128)
        prev, cur = cur, s
        edge = False
        if light:
            last, run, largest = q, run + 1, max(largest, s)
        elif abs(q - last) > 2:
            run = 0
        else:
            edge = bare or (run >= 2 and largest - s > 192)
        if edge:
            if first < 0:
                first, last, run = q, -10, 0
            else:
                return first, q
    return first, -1


def spaced(x, y, D, tol=6):
    return x >= 1 and y >= 1 and abs(x - y - D) <= tol


def pair(relaxed, D, p1, q1, p2, q2, one_sided):
    h = D // 2
    if relaxed:
        if q1 > 0 and p1 > 0 and abs(q1 - p1 - D) < 7:
            return (p1 + q1 + 1) // 2, p1, q1
        if q1 > 0 and p1 < 0:
            return q1 - h, q1 - D, q1
        if p1 > 0 and q1 < 0:
            return p1 + h, p1, p1 + D
        if p1 < 0 and q1 < 0:
            return -1, p1, q1
    else:
        if p1 < 0 or q1 < 0:
            return -1, p1, q1
        if spaced(q1, p1, D):
            return (p1 + q1 + 1) // 2, p1, q1
    if q1 - q2 < p2 - p1:
        tries = [(q1, p2, p2, q1), (q2, p2, p2, q2), (q2, p1, p1, q2)]
    else:
        tries = [(q2, p1, p1, q2), (q2, p2, p2, q2), (q1, p2, p2, q1)]
    for x, y, near, far in tries:
        if spaced(x, y, D):
            return (near + far + 1) // 2, near, far
    if not one_sided:
        return -1, p1, q1
    if q2 < 0:
        return p1 + h, p1, p1 + D
    return q1 - h, q1 - D, q1


# ---------------- Patch ----------------

def outline(p, cx, cy, chords, allowed):
    level = p.lv["outline"]

    def scan(x, y, dx, dy):
        last = [0, 0]
        seen = False
        for _ in range(8):
            if 0 <= x < p.w and 0 <= y < p.h:
                u = int(p.u[y, x])
                if u < max(last) - 16 or (u < level and seen):
                    return True
                seen = seen or u >= level
                last = [last[1], u]
            x, y = x + dx, y + dy
        return False

    fails = 0
    for y in range(cy - 20, cy + 20):
        if y >= p.h:
            break
        if y < 0:
            continue
        c = chords[36 + y - cy] + 2
        for x0, dx in ((cx - c, 1), (cx + c, -1)):
            if not scan(x0, y, dx, 0):
                fails += 1
                if fails >= allowed:
                    return 0
    fails = 0
    for x in range(cx - 20, cx + 20):
        if x >= p.w:
            break
        if x < 0:
            continue
        c = chords[36 + x - cx] + 2
        for y0, dy in ((cy - c, 1), (cy + c, -1)):
            if not 0 <= y0 < p.h:
                continue
            if not scan(x, y0, 0, dy):
                fails += 1
                if fails >= allowed:
                    return 0
    return 1


def disc_rows(p, cy, chords):
    for j in range(72):
        y = cy - 36 + j
        if y >= p.h:
            return
        if y >= 0 and chords[j]:
            yield j, y, int(chords[j])


def midlevel(p, cx, cy, chords):
    buckets = set()
    for j, y, w in disc_rows(p, cy, chords):
        for x in range(max(0, cx - w), min(p.w, cx + w)):
            buckets.add(int(p.raw[y, x]) // 4)
    if not buckets or max(buckets) - min(buckets) < 7:
        return -1
    return 2 * (min(buckets) + max(buckets))


def surround(p, cx, cy, chords):
    n = d = 0
    for j, y, w in disc_rows(p, cy, chords):
        for x in (cx - w - 3, cx + w + 3):
            if 0 <= x < p.w:
                n += 1
                d += int(p.L[y, x]) < p.lv["ink"]
    return 1 if 10 * d < n else 0


def binarise(p, cx, cy, chords, raised):
    mask = np.zeros((72, 72), np.uint8)
    mid = midlevel(p, cx, cy, chords)
    if mid < 0 or not surround(p, cx, cy, chords):
        return -1, mask
    t = (255 - mid if p.lv["invert"] else mid) + (20 if raised else 0)
    for j, y, w in disc_rows(p, cy, chords):
        for i in range(36 - w, 36 + w):
            x = cx - 36 + i
            if 0 <= x < p.w and p.u[y, x] < t:
                mask[j, i] = 1
    return int(mask.sum()), mask


def runs(mask, rmin, rmax, share):
    lengths = []
    for row in mask:
        start = 0
        for i in range(1, 72):
            if row[i - 1] == 0 and row[i] == 1:
                start = i
            elif row[i - 1] == 1 and row[i] == 0:
                lengths.append(i - start)
    R = len(lengths)
    if R < rmin or R > rmax:
        return 0
    return 1 if sum(1 for v in lengths if 1 <= v <= 3) / R >= share else 0


def box(src, w):
    b = w // 2
    out = np.zeros((72, 72), np.int64)
    s = src.astype(np.int64)
    for y in range(b, 72 - w + b + 1):
        for x in range(b, 72 - w + b + 1):
            out[y, x] = s[y - b:y - b + w, x - b:x - b + w].sum()
    return out.astype(np.uint8)


def orientation(filtered, t, offset):
    r = filtered.reshape(-1)[RING[t]].astype(int)
    sums = [r[k] + r[(k + offset) % 64] for k in range(64)]
    return int(np.argmax(sums))  # the first largest


def grid(filtered, scale, m):
    n = (4, 8, 16)[scale]
    t = 128 * scale + m
    X0, Y0, C, S = GRID[0, t] + 32, GRID[1, t] + 32, GRID[2, t], GRID[3, t]
    g = np.zeros((n, n), np.int64)
    for a in range(n):
        for b in range(n):
            X, Y = X0 + b * C + a * S, Y0 - b * S + a * C
            if X >= 0 and Y >= 0 and X // 64 < 72 and Y // 64 < 72:
                g[a, b] = filtered[Y // 64, X // 64]
    return g.reshape(-1)


def correlate(p, q, E, threshold):
    p = np.asarray(p, np.float64)
    q = np.asarray(q, np.float64)
    A, B, C = p.sum(), (p * p).sum(), (p * q).sum()
    V = B - A * A / len(p)
    if V <= 0 or C <= 0:
        return -1
    r2 = C * C / (V * E)
    return 1 if r2 >= threshold else 0 if r2 >= threshold - 0.5 else -1


# ---------------- Pages ----------------

def neutral_page(rng, w, h):
    L = np.full((h, w), 215, np.int64) + rng.integers(-12, 12, (h, w))
    return L, np.full((h, w), 128, np.int64) + rng.integers(-3, 4, (h, w)), \
        np.full((h, w), 128, np.int64) + rng.integers(-3, 4, (h, w))


def draw_mark(rng, planes, klass, cx, cy, D, angle, pattern):
    """A round mark of diameter D: a dark ring with a pattern of spokes and dots inside."""
    L, a, b = planes
    h, w = L.shape
    yy, xx = np.mgrid[0:h, 0:w]
    dx, dy = xx - cx, yy - cy
    r = np.hypot(dx, dy)
    t = np.arctan2(dy, dx) + angle
    ink = (np.abs(r - D / 2 + 2) < 2.5)
    if pattern == 0:
        ink |= (r < D / 2 - 6) & (np.cos(5 * t) > 0.55)
    elif pattern == 1:
        ink |= (r < D / 2 - 6) & (r > 8) & (np.sin(3 * t + r / 6) > 0.2)
    else:
        ink |= (r < D / 2 - 6) & ((xx // 4 + yy // 4 + (np.cos(2 * t) > 0)) % 2 == 0) & (np.cos(t) > -0.2)
    if klass == 0:
        L[ink] = 40 + rng.integers(0, 20, int(ink.sum()))
    else:
        L[ink] = 140 + rng.integers(-10, 10, int(ink.sum()))
        a[ink] = 168 + rng.integers(-8, 8, int(ink.sum()))
        b[ink] = 150 + rng.integers(-6, 6, int(ink.sum()))


def pack(planes):
    return {k: np.asarray(v, np.uint8).tobytes() for k, v in zip("Lab", planes)}


def cells_cases(rng):
    cases = []
    for k in range(4):
        w, h = 8 * int(rng.integers(10, 20)), 8 * int(rng.integers(6, 12))
        planes = list(neutral_page(rng, w, h))
        for _ in range(20):
            x, y = int(rng.integers(0, w - 3)), int(rng.integers(0, h - 3))
            klass = int(rng.integers(0, 2)) * 2
            s = (slice(y, y + int(rng.integers(1, 4))), slice(x, x + int(rng.integers(1, 4))))
            if klass == 0:
                planes[0][s] = 170 + int(rng.integers(0, 20))
                planes[1][s] = 128 + int(rng.integers(-30, 30))
            else:
                planes[0][s] = 160 + int(rng.integers(0, 20))
                planes[1][s] = 165 + int(rng.integers(-30, 30))
                planes[2][s] = 150 + int(rng.integers(-28, 28))
        data = pack(planes)
        data["mask0"] = colour_mask(*planes, 0).tobytes()
        data["mask2"] = colour_mask(*planes, 2).tobytes()
        cases.append(opcases.Case(name="colour cells %d" % k, kind="cells", width=w, height=h, data=data))
    return cases


def score_cases(rng):
    cases = []
    shapes = []
    for k in range(6):
        cells, bands = int(rng.integers(14, 30)), int(rng.integers(14, 30))
        mask = (rng.uniform(0, 1, (bands, cells)) < (0.15, 0.3, 0.5, 0.8, 0.97, 0.25)[k]).astype(np.uint8)
        shapes.append(("random density %d" % k, mask, (40, 13)[k % 2]))
    # Blobs that fill their box, with marked corners and ring cells; one of 64.
    mask = np.zeros((24, 24), np.uint8)
    mask[6:14, 6:14] = 1          # a full box: 64, never scored
    mask[2:4, 16:20] = 1
    mask[14:18, 14:22] = 1
    shapes.append(("full box and blobs", mask, 13))
    # The clamp: a sparse box whose corners and ring are marked: 13 - 16 - 16 wraps in a byte.
    mask = np.zeros((20, 20), np.uint8)
    m, c = 10, 10
    for r, x in ((m - 4, c - 4), (m - 4, c + 3), (m + 3, c - 4), (m + 3, c + 3)):
        mask[r, x] = 1
    mask[m - 1:m + 1, c - 3:c + 3] = 1
    for r in (m - 3, m - 2, m + 1, m + 2):
        mask[r, c - 5] = mask[r, c + 4] = 1
    for x in (c - 3, c - 2, c + 1, c + 2):
        mask[m - 5, x] = mask[m + 4, x] = 1
    shapes.append(("deductions past the box sum", mask, 13))
    for name, mask, threshold in shapes:
        bands, cells = mask.shape
        cases.append(opcases.Case(name="scores: " + name, kind="scores", cells=cells, bands=bands,
                                  threshold=threshold,
                                  data={"mask": mask.tobytes(), "out": scores(mask, threshold).tobytes()}))
    return cases


def edge_cases(rng):
    cases = []
    for k in range(6):
        klass = (0, 2)[k % 2]
        w = h = 90
        planes = list(neutral_page(rng, w, h))
        if k >= 4:
            # Gradual falls from light through the mid band, and sudden ones.
            yy, xx = np.mgrid[0:h, 0:w]
            ramp = np.clip(230 - np.abs(xx - 45) * (3 + 2 * (yy > 45)), 0, 255)
            if klass == 0:
                planes[0] = ramp
            else:
                planes[1] = 255 - ramp
        for _ in range(2):
            draw_mark(rng, planes, klass, int(rng.integers(25, 65)), int(rng.integers(25, 65)),
                      int(rng.integers(56, 64)), rng.uniform(0, 6.3), k % 3)
        p = Page(*planes, klass)
        searches, results = [], []
        for _ in range(160):
            d = int(rng.integers(0, 4))
            col, row = int(rng.integers(-3, w + 3)), int(rng.integers(-3, h + 3))
            if d < 2:
                col = int(rng.integers(0, w))
            else:
                row = int(rng.integers(0, h))
            bare = int(rng.integers(0, 2))
            searches += [d, col, row, bare]
            results += list(find_edge(p, d, col, row, bare))
        for d, col, row in ((0, 40, 5), (1, 40, h - 6), (2, 5, 40), (3, w - 6, 40), (1, 40, 3), (3, 3, 40)):
            searches += [d, col, row, 1]
            results += list(find_edge(p, d, col, row, 1))
        data = pack(planes)
        data["searches"] = ints(searches)
        data["results"] = ints(results)
        cases.append(opcases.Case(name="edges %d" % k, kind="edges", width=w, height=h, klass=klass, data=data))
    return cases


def pair_cases(rng):
    rows = []
    for _ in range(3000):
        D = int(rng.integers(56, 64))
        base = int(rng.integers(-2, 40))
        vals = [base + int(rng.integers(-14, 14)) if rng.uniform() > 0.15 else -1 for _ in range(4)]
        p1, p2 = vals[0], vals[1]
        q1 = base + D + int(rng.integers(-9, 9)) if rng.uniform() > 0.2 else -1
        q2 = vals[3] + D if vals[3] >= 0 else -1
        relaxed, one = int(rng.integers(0, 2)), int(rng.integers(0, 2))
        rows += [relaxed, D, p1, q1, p2, q2, one] + list(pair(relaxed, D, p1, q1, p2, q2, one))
    return [opcases.Case(name="pairing", kind="pairs", data={"rows": ints(rows)})]


def patch_cases(rng):
    cases = []
    for k in range(10):
        klass = (0, 2)[k % 2]
        w, h = 110, 110
        planes = list(neutral_page(rng, w, h))
        cx, cy = int(rng.integers(40, 70)), int(rng.integers(40, 70))
        if k == 8:
            cx, cy = 20, 96  # past the left and the bottom
        D = int(rng.integers(57, 64))
        draw_mark(rng, planes, klass, cx + rng.uniform(-2, 2), cy + rng.uniform(-2, 2), D, rng.uniform(0, 6.3), k % 3)
        if k == 6:
            # Dark chord ends around a quarter of the disc.
            planes[0][cy - 30:cy + 30, cx + 31:cx + 38] = 30
        if k == 9:
            planes[0][:] = 200
            planes[1][:] = 128  # flat: no mid level
        p = Page(*planes, klass)
        results = []
        for radius in (31, 33):
            for allowed in (4, 8):
                results.append(outline(p, cx, cy, CHORDS[radius], allowed))
        chords = CHORDS[30 if D <= 60 else 33]
        results += [midlevel(p, cx, cy, chords), surround(p, cx, cy, chords)]
        n, mask = binarise(p, cx, cy, chords, False)
        n2, mask2 = binarise(p, cx, cy, chords, True)
        results += [n, n2, runs(mask, 300, 500, 0.6), runs(mask, 20, 5000, 0.1)]
        f8, f4 = box(mask, 8), box(mask, 4)
        results += [orientation(f8, t, off) for t, off in ((0, 48), (1, 0), (2, 23))]
        grids = []
        for scale in range(3):
            for m in (0, 1, 17, 64, 100, 127):
                grids += list(grid(f8 if scale < 2 else f4, scale, m))
        data = pack(planes)
        data.update({"results": ints(results), "mask": mask.tobytes(), "mask_raised": mask2.tobytes(),
                     "box8": f8.tobytes(), "box4": f4.tobytes(), "grids": ints(grids)})
        cases.append(opcases.Case(name="patch %d" % k, kind="patch", width=w, height=h, klass=klass, cx=cx, cy=cy,
                                  diameter=D, data=data))
    return cases


def correlate_cases(rng):
    rows = []  # count, threshold x 1000, code, then the grid and the template
    for k in range(60):
        n = (16, 64, 256)[k % 3]
        q = rng.integers(-30, 30, n)
        q = q - int(round(q.mean()))
        E = float((q * q).sum())
        kind = k % 6
        if kind == 0:
            g = q * int(rng.integers(1, 4)) + int(rng.integers(40, 80))   # template x k + c
        elif kind == 1:
            g = -q + 60                                                    # inverted
        elif kind == 2:
            g = np.full(n, int(rng.integers(0, 64)))                       # uniform
        else:
            g = np.clip(q + 40 + rng.integers(-25 * (kind - 2), 25 * (kind - 2) + 1, n), 0, 64)
        thr = (0.55, 0.65, 0.7, 0.75, 1.0, 0.9)[k % 6]
        rows += [n, int(thr * 1000), correlate(g, q, E, thr)] + list(g) + list(q)
    return [opcases.Case(name="correlation", kind="correlate", data={"rows": ints(rows)})]


def main():
    rng = np.random.default_rng(130)
    cases = cells_cases(rng) + score_cases(rng) + edge_cases(rng) + pair_cases(rng) + patch_cases(rng) + \
        correlate_cases(rng)
    opcases.write(sys.argv[1], cases)


if __name__ == "__main__":
    main()
