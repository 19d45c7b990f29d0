#!/usr/bin/python3
"""A model of the banknote template search, written from its description, run on
generated 25 dpi lightness planes: the smoother's ring, block contrast and orientation
with the gradient tables, coarse, refined and profile votes, angle scores, profiles with
the axes' artificial edges, levels, lines, the edge check, sampling with the one-in-ten
outside rule and the correlation with its penalties.

acd_template_model.py OUT   writes the cases (tests/support/opcases.py format):
  kind=plane   L (the plane), smooth (Hq + 3 rows), blocks (x, y, strength, orientation per
               block-table entry), scores (64), angles (kept coarse angles in order),
               examined (per kept angle: K, K2, then for each new K the profiles, levels
               and lines of both sides as ints)
  kind=edges   rows of (offset, level, i, P, extent, allowed, levels seed) and the bits
  kind=sample  a plane, template grids and corners; the grids and the correlation results
  kind=corners rows of (Wq, Hq, X, line position, perpendicular position, offset A,
               offset B, angle j, P) and the corner x0, y0 (256ths) and the sampling angle
"""
import math
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import opcases  # noqa: E402

COS = [int(math.floor(256 * math.cos(2 * math.pi * k / 256) + 0.5)) for k in range(256)]
SIN = [int(math.floor(256 * math.sin(2 * math.pi * k / 256) + 0.5)) for k in range(256)]
DIRECTION = [[int(math.floor(128 / math.pi * math.atan2(gx, gy) + 0.5)) for gy in range(32)] for gx in range(32)]


def ints(values):
    return np.asarray(values, dtype=np.int32).tobytes()


def rnd(v):
    return int(math.floor(abs(v) + 0.5)) * (1 if v >= 0 else -1)


def cdiv(a, b):
    """Integer division toward zero, as C does it."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def smooth(L):
    hq, wq = L.shape
    src = np.zeros((hq + 3, wq), np.int64)
    src[:hq] = L
    hrows = []
    out = np.zeros((hq + 3, wq), np.int64)
    for k in range(hq + 3):
        s = src[k]
        h = s.copy()
        for x in range(2, wq - 2):
            h[x] = (s[x - 1] + s[x] + s[x + 1] + s[x + 2]) >> 2
        hrows.append(h)
        if k < 2:
            out[k] = h
        elif k >= 4:
            out[k - 2] = sum(hrows[k - 3:k + 1]) >> 2
    return out


def block(sm, x0, y0):
    M, m = 0, 255
    ok = False
    for y in range(y0, y0 + 4):
        for x in range(x0, x0 + 4):
            v = int(sm[y, x])
            if v <= M:
                m = min(m, v)
            else:
                M = v
            if M > 80 and M - m >= 5:
                ok = True
                break
        if ok:
            break
    if not ok:
        return (0, 0, 0, 0)
    E, EX, ET, EY = [0] * 8, [0] * 8, [0] * 8, [0] * 8
    for dy in range(4):
        for dx in range(4):
            p = int(sm[y0 + dy, x0 + dx])
            gx, gy = p - int(sm[y0 + dy, x0 + dx + 1]), p - int(sm[y0 + dy + 1, x0 + dx])
            ax, ay = min(abs(gx), 63), min(abs(gy), 63)
            f = 1
            if ax > 31 or ay > 31:
                ax, ay, f = ax // 2, ay // 2, 4
            e = (ax * ax + ay * ay) * f
            d = DIRECTION[ax][ay]
            if gx >= 0:
                t = d if gy >= 0 else 128 - d
            else:
                t = 128 + d if gy < 0 else 256 - d
            t %= 256
            b = t >> 5
            E[b] += e
            EX[b] += e * dx
            ET[b] += e * t
            EY[b] += e * dy
    best = max(range(8), key=lambda b: (E[b], -b))
    D = sx = sy = st = 0
    for b in ((best - 1) % 8, best, (best + 1) % 8):
        D += E[b]
        sx += EX[b]
        sy += EY[b]
        t = ET[b]
        if best == 0 and b == 7:
            t -= 256 * E[b]
        if best == 7 and b == 0:
            t += 256 * E[b]
        st += t
    if D == 0:
        return (0, 0, 0, 0)
    r = lambda num: (cdiv(2 * num, D) + 1) >> 1  # noqa: E731
    t = r(st) % 256
    if t >= 128:
        t -= 256
    if t < 0:
        t += 128
    return (x0 + r(sx), y0 + r(sy), D, t)


def blocks(sm, wq, hq):
    cols, rows = wq // 4 + 1, hq // 4 + 1
    table = [[(0, 0, 0, 0)] * cols for _ in range(rows)]
    if wq > 8:
        for k in range(10, hq + 3):
            if k % 4 != 3:
                continue
            y0 = k - 7
            x0 = 4
            while x0 + 4 < wq:
                table[y0 // 4 - 1][x0 // 4 - 1] = block(sm, x0, y0)
                x0 += 4
    return [b for row in table for b in row]


class Search:
    def __init__(self, L):
        self.hq, self.wq = L.shape
        self.sm = smooth(L)
        self.blocks = blocks(self.sm, self.wq, self.hq)
        self.maxdim = max(self.wq, self.hq)

    def vote(self, kind, c=0):
        table = np.zeros((200, 512), np.int64)
        shift = {"coarse": 3, "refine": 1, "profile": 0}[kind]

        def put(b, row, t):
            t %= 256
            d = SIN[t] * (b[0] - self.wq // 2) + COS[t] * (b[1] - self.hq // 2)
            binv = ((d >> shift) + (self.maxdim >> 1) * 256 + 128) >> 8
            if 0 <= binv < 512:
                table[row, binv] += 1

        def side(o, window):
            h = o + (128 if c >= 128 else 0)
            if h - c > 64:
                h -= 128
            if c - h > 64:
                h += 128
            return h, c - window < h <= c + window

        for b in self.blocks:
            if b[2] == 0:
                continue
            if kind == "coarse":
                h = (b[3] + 1) >> 1
                for j in range(h - 2, h + 3):
                    t = 2 * j if 0 <= j <= 64 else 2 * (j + 64) if j < 0 else 2 * (j - 64)
                    put(b, j % 64, t)
            elif kind == "refine":
                h, ok = side(b[3], 5)
                if ok:
                    for j in range(h - 10, h + 11):
                        if abs(j - c) <= 5:
                            put(b, j - c + 5, j + 128 if j < 0 else j)
            else:
                h, ok = side(b[3], 20)
                if ok:
                    put(b, 0, c)
        return table

    def coarse(self):
        v = self.vote("coarse")
        strong = [(v[i] > 20).sum() for i in range(64)]
        medium = [(v[i] > 8).sum() for i in range(64)]
        scores = []
        for i in range(64):
            ip = (i + 32) % 64
            m = min(strong[i], medium[ip])
            scores.append(16 * m + max(strong[i], medium[ip]) if m >= 2 else 16 if m == 1 else strong[i])
        order = selection(scores)
        kept = [i for i in order if scores[i] > 15]
        if len(kept) <= 5:
            kept = [i for i in order if scores[i] > 0]
        if not kept:
            kept = order[:1]
        return [int(s) for s in scores], kept

    def refine(self, c):
        v = self.vote("refine", c)
        sums = [int((np.minimum(v[r], 40) ** 3).sum()) for r in range(12)]
        K = c - 5 + sums.index(max(sums))
        return K + 128 if K < 0 else K

    def profile(self, K):
        v = self.vote("profile", K)[0]
        P = self.maxdim + 4
        base = (self.maxdim >> 1) - (P >> 1)
        raw = [int(v[base + i]) if 0 <= base + i < 512 else 0 for i in range(P)]
        out = []
        for i in range(P):
            s = raw[i]
            if i >= 1 and raw[i - 1] <= raw[i]:
                s += raw[i - 1]
            if i <= P - 2 and raw[i + 1] <= raw[i]:
                s += raw[i + 1]
            out.append(s)
        if abs(K - 64) <= 6 or K <= 5 or abs(K - 128) <= 5:
            out[2] = out[P - 3] = 100
        return out


def selection(values):
    order = list(range(len(values)))
    for pos in range(len(order)):
        best = pos
        for q in range(pos + 1, len(order)):
            if values[order[q]] > values[order[best]]:
                best = q
        order[pos], order[best] = order[best], order[pos]
    return order


def levels(profile):
    P = len(profile)
    out = []
    for i in range(P):
        top = max(profile[max(0, i - 3):min(P, i + 3)])
        out.append(1 if top < 6 else 2 if top <= 8 else 3 if top <= 20 else 4)
    return out


def lines(profile):
    return [i for i in selection(profile) if profile[i] > 5][:20]


def edge_check(o, lv, i, P, levels_, E, allowed):
    if lv - levels_[i] > 1:
        return 0

    def fits(a, b):
        a = 0 if a in (-2, -1) else a
        b = P - 1 if b in (P, P + 1) else b
        return 0 <= a <= b <= P - 1

    bits = 0
    if allowed & 1 and fits(i - o, i - o + E):
        bits |= 1
    if allowed & 2 and fits(i + o - E, i + o):
        bits |= 2
    return bits


def sample(sm, wq, hq, a, b, s, x0, y0, j):
    j %= 256
    c, sn = COS[j], SIN[j]
    ox, oy = x0 + 6 * (c + sn), y0 + 6 * (c - sn)
    out, grid = 0, []
    for v in range(b):
        for u in range(a):
            x = ox + u * s * c + v * s * sn
            y = oy + v * s * c - u * s * sn
            px, py = x >> 8, y >> 8
            out += (px < 0 or px > wq - 1) + (py < 0 or py > hq - 1)
            grid.append(int(sm[min(max(py, 0), hq - 1), min(max(px, 0), wq - 1)]))
    return grid, out * 10 <= a * b


def corner(wq, hq, X, pos, perp, oa, ob, j, P):
    """Corner X of a candidate rectangle: the line at pos (its profile at angle j) and its
    perpendicular at perp, moved by the pair offsets, relative to the profiles' middles."""
    m = pos - oa if X == 1 else pos + oa
    n = perp - ob if X == 1 else perp + ob
    sampling = j if X == 1 else (j - 128 if j > 127 else j + 128)
    m -= P // 2
    n -= P // 2
    c, s = COS[j % 256], SIN[j % 256]
    return n * c + m * s + (wq // 2) * 256 + 128, m * c - n * s + (hq // 2) * 256 + 128, sampling


def zero_mean(raw):
    mean = sum(raw) / len(raw)
    d, out = 0.0, []
    for v in raw:
        d += v - mean
        e = rnd(d)
        out.append(e)
        d -= e
    return rnd(mean), out, sum(e * e for e in out)


def correlate(grid, tmean, templ, energy, r, threshold):
    f, k = ((128, 7), (64, 6), (16, 4))[r]
    c = len(templ)
    g = grid[:c]
    S = sum(g)
    X = sum(t * v for t, v in zip(templ, g))
    Q = sum(v * v for v in g)
    o = rnd(f * S / c)
    R = float(Q - cdiv(f // 2 + S * o, f))
    if R <= 0 or energy <= 0:
        return 0
    mean = (f // 2 + o) >> k
    u = 0.0 if X < 0 else X * X / (energy * R)
    if c > 14:
        d = abs(mean - tmean)
        if d > 32:
            u -= (d - 32) / 8
        q = max(energy, R) / min(energy, R) - 4
        if q > 0:
            u -= q / 8
        u = max(u, 0.0)
    return 1 if u >= threshold else 0


# ---------------- Planes ----------------

def note_plane(rng, wq, hq, cx, cy, length, height, angle, paper=235, face=None):
    """A light plane with a note of length x height pixels turned by angle (radians)."""
    yy, xx = np.mgrid[0:hq, 0:wq].astype(np.float64)
    ca, sa = math.cos(angle), math.sin(angle)
    u = (xx - cx) * ca + (yy - cy) * sa + length / 2
    v = -(xx - cx) * sa + (yy - cy) * ca + height / 2
    inside = (u >= 0) & (u < length) & (v >= 0) & (v < height)
    plane = np.full((hq, wq), float(paper)) + rng.normal(0, 2, (hq, wq))
    if face is None:
        face = lambda u, v: 120 + 50 * np.sin(u / 9.0) * np.cos(v / 7.0) + 30 * (u > length * 0.6)  # noqa: E731
    plane[inside] = face(u[inside], v[inside])
    return np.clip(plane, 0, 255).astype(np.uint8)


def plane_cases(rng):
    specs = [("note square to the scan", 200, 160, 0.0), ("note turned 17 degrees", 220, 200, 0.3),
             ("note turned 40 degrees", 230, 230, 0.7), ("note turned 90 and a bit", 180, 220, 1.62)]
    planes = []
    for name, wq, hq, angle in specs:
        planes.append((name, note_plane(rng, wq, hq, wq / 2 + rng.uniform(-5, 5), hq / 2 + rng.uniform(-5, 5),
                                        150, 69, angle)))
    planes.append(("no straight edges", np.clip(200 + 40 * np.sin(np.mgrid[0:120, 0:140][0] / 3.0) *
                                                np.sin(np.mgrid[0:120, 0:140][1] / 4.0), 0, 255).astype(np.uint8)))
    planes.append(("flat plane", np.full((90, 100), 60, np.uint8)))
    planes.append(("eight columns", (rng.uniform(0, 255, (60, 8))).astype(np.uint8)))
    planes.append(("noise", rng.integers(0, 256, (70, 90)).astype(np.uint8)))
    cases = []
    for name, L in planes:
        s = Search(L)
        scores, kept = s.coarse()
        examined, seen = [], set()
        for i in kept:
            K = s.refine(2 * i)
            examined.append(K)
            if K in seen:
                examined.append(-1)
                continue
            seen.add(K)
            p1 = s.profile(K)
            K2 = s.refine(K + 64)
            p2 = s.profile(K2)
            l1, l2 = lines(p1), lines(p2)
            examined += [K2, len(p1)] + p1 + p2 + levels(p1) + levels(p2) + [len(l1)] + l1 + [len(l2)] + l2
        hq, wq = L.shape
        cases.append(opcases.Case(name=name, kind="plane", width=wq, height=hq, data={
            "L": L.tobytes(), "smooth": s.sm.astype(np.uint8).tobytes(),
            "blocks": ints([v for b in s.blocks for v in b]), "scores": ints(scores), "angles": ints(kept),
            "examined": ints(examined)}))
    return cases


def edge_cases(rng):
    rows = []
    for _ in range(2000):
        P = int(rng.integers(20, 60))
        lv = [int(v) for v in rng.integers(1, 5, P)]
        o, level = int(rng.choice([0, int(rng.integers(1, P))])), int(rng.integers(1, 5))
        i, E, allowed = int(rng.integers(0, P)), int(rng.integers(1, P + 2)), int(rng.integers(1, 4))
        rows += [o, level, i, P, E, allowed] + lv + [edge_check(o, level, i, P, lv, E, allowed)]
    return [opcases.Case(name="edge checks", kind="edges", data={"rows": ints(rows)})]


def sample_cases(rng):
    cases = []
    for k in range(4):
        wq, hq = 200, 170
        L = note_plane(rng, wq, hq, 100, 85, 150, 69, (0.0, 0.25, 0.6, 1.0)[k])
        sm = smooth(L)
        a, b, st = (8, 17, 46), (3, 7, 18), (16, 8, 3)
        results = []
        grids = []
        for corner in range(6):
            x0, y0 = int(rng.integers(-40 * 256, 180 * 256)), int(rng.integers(-40 * 256, 150 * 256))
            j = int(rng.integers(0, 256))
            for r in range(3):
                g, ok = sample(sm, wq, hq, a[r], b[r], st[r], x0, y0, j)
                grids += g
                raw = [int(v) for v in rng.integers(0, 255, a[r] * b[r])] if corner % 2 else \
                    [max(0, min(255, v + int(rng.integers(-8, 9)))) for v in g]
                if corner == 4:
                    raw = [255 - v for v in g]
                tmean, templ, energy = zero_mean(raw)
                thr = (0.5, 0.7, 0.7)[r]
                results += [x0, y0, j, r, int(ok), tmean, energy] + templ + \
                    [correlate(g, tmean, templ, energy, r, thr)]
        cases.append(opcases.Case(name="sampling %d" % k, kind="sample", width=wq, height=hq,
                                  data={"L": L.tobytes(), "grids": ints(grids), "rows": ints(results)}))
    return cases


def corner_cases(rng):
    rows = []
    for k in range(400):
        wq, hq = int(rng.integers(20, 300)), int(rng.integers(20, 300))
        P = max(wq, hq) + 4
        X = 1 + k % 2
        pos, perp = int(rng.integers(0, P)), int(rng.integers(0, P))
        oa, ob = (0, 0) if k % 4 < 2 else (int(rng.integers(20, 90)), int(rng.integers(50, 160)))
        # Profile 1 lines at K (0 to 131), profile 2 lines at K + 64 (up to 195); the ends.
        j = int(rng.integers(0, 196)) if k >= 8 else (0, 127, 128, 195, 64, 131, 63, 192)[k]
        rows += [wq, hq, X, pos, perp, oa, ob, j, P] + list(corner(wq, hq, X, pos, perp, oa, ob, j, P))
    return [opcases.Case(name="corners", kind="corners", data={"rows": ints(rows)})]


def main():
    rng = np.random.default_rng(121)
    cases = plane_cases(rng) + edge_cases(rng) + sample_cases(rng)
    opcases.write(sys.argv[1], cases + corner_cases(np.random.default_rng(1213)))


if __name__ == "__main__":
    main()
