#!/usr/bin/python3
"""A model of the currency detector's per-line stores, written from the behaviour the line
analysis promises: the smoothed b plane and the pixel ring, the quarter rows, the cell
extremes and contrasts, the dot mask with its guard rows, the traced spots and their
measurement, and the dot counts and records per quarter cell.

acd_lines_model.py trace OUT   random masks traced row by row (see trace_cases)
acd_lines_model.py OUT   generated CIELAB pages (noise, yellow and coloured dots, spots
                         of every size) and, for every working line, the stores after it
Cases are written in the format of tests/support/opcases.py: fields name, width, height;
blocks L, a, b (the page) and, per line v, "v<v>" holding the pixel ring's line v (when
v < H), the cell extremes, the mask buffer, the count ring and the record ring (ints,
little-endian), "c<band>" the contrast row of a band once stored and "q<row>" a quarter
row of L, a and b once written."""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import opcases  # noqa: E402

TOL = 10
# The tracing steps (column, row offsets in mask pixels).
STEP_DX = [-1, 0, 1, 1, 1, -2, -2, -1, 0, 1, 2, 2, 2, 2, 2]
STEP_DY = [1, 1, 1, 0, -1, 1, 2, 2, 2, 2, 2, 0, 2, -2, -2]


def T(a, b, side):
    return ("take", a, b, side)


def N(k, side):
    return ("near", k, side)


# What the tracing does after the five forward steps, by the pattern of those taken.
ACTIONS = {1: [T(12, 14, "R")], 2: [T(11, 13, "R")], 3: [T(11, 14, "R")],
           4: [T(8, 10, "B"), T(11, 12, "R")], 5: [T(8, 10, "B"), T(11, 14, "R")],
           6: [T(8, 10, "B"), T(11, 13, "R")], 7: [T(8, 10, "B"), T(11, 14, "R")],
           8: [T(7, 9, "B"), N(7, "L"), N(9, "R")], 12: [T(7, 9, "B"), N(7, "L"), N(9, "R")],
           9: [N(0, "D"), N(4, "R")], 17: [N(0, "D"), N(4, "R")],
           10: [T(7, 9, "B"), ("empty", 7, [T(11, 13, "R")], [N(3, "R"), N(0, "D")])],
           11: [N(0, "D"), N(3, "R"), N(4, "R")], 13: [N(0, "D"), N(2, "D")],
           14: [T(7, 9, "B"), ("empty", 7, [T(10, 12, "R")], [N(7, "D"), N(2, "R")])],
           15: [T(7, 9, "B"), T(3, 5, "R"), N(7, "L")], 16: [T(5, 5, "L"), T(6, 8, "B")],
           18: [T(7, 8, "B"), N(7, "L"), N(3, "R")], 19: [N(0, "D"), N(4, "R"), N(3, "R")],
           24: [T(7, 9, "B"), ("empty", 9, [T(5, 6, "L")], [N(9, "R"), N(7, "L")])]}
for _p in (20, 22, 26, 28, 30):
    ACTIONS[_p] = [T(7, 9, "B"), N(0, "L"), N(2, "R")]
for _p in (21, 23, 25, 27, 29, 31):
    ACTIONS[_p] = [N(0, "D"), N(3, "R")]


def rnd(v):
    """Nearest integer, halves away from zero."""
    import math
    return int(math.floor(abs(v) + 0.5)) * (1 if v >= 0 else -1)


def neighbour_offsets():
    import math
    pairs = []
    for i in range(64):
        a = 2 * math.pi * i / 128
        for h in (2, 3, 4):
            p = (rnd(h * math.cos(a)), rnd(h * math.sin(a)))
            if p not in pairs:
                pairs.append(p)
    return pairs + [(-dx, -dy) for dx, dy in pairs if dy != 0]


class Model:
    def __init__(self, w, h):
        self.w, self.h = w, h
        self.cells = w // 8
        self.qw = 2 * self.cells
        self.pitch = 4 * self.cells
        self.planes = np.zeros((3, 480, w), np.int64)  # L, a, b
        self.ring = np.zeros((480, w, 4), np.int64)  # sb, b, a, L
        self.quarter = np.zeros((3, h // 4 + 1, self.qw), np.int64)
        self.cmin = np.zeros(self.cells, np.int64)
        self.cmax = np.zeros(self.cells, np.int64)
        self.ext = np.zeros((self.cells, 4), np.int64)
        self.contrast = np.zeros((60, self.cells), np.int64)
        self.mask = np.zeros(33 * self.pitch, np.int64)
        self.counts = np.zeros((33, self.qw), np.int64)
        self.records = np.zeros((32, self.qw, 6), np.int64)
        self.offsets = neighbour_offsets()

    def px(self, x, y, byte):
        return self.ring[y % 480, min(max(x, 0), self.w - 1), byte]

    def mrow(self, r):
        return (3 + r % 26) * self.pitch

    def line(self, v, L, a, b):
        w, h = self.w, self.h
        if v < h:
            j = v % 480
            self.planes[0, j], self.planes[1, j], self.planes[2, j] = L, a, b
            if v == 0:
                sb = b.copy()
            else:
                up = self.planes[2, (v - 1) % 480]
                sb = np.zeros(w, np.int64)
                sb[:w - 1] = (b[:w - 1] + b[1:] + up[:w - 1] + up[1:] + 2) // 4
            self.ring[j, :, 0], self.ring[j, :, 1], self.ring[j, :, 2], self.ring[j, :, 3] = sb, b, a, L
            if v % 4 == 1:
                q, p, u = v // 4, self.ring[j], self.ring[(v - 1) % 480]
                for i in range(self.qw):
                    x = 4 * i
                    if i < self.qw - 1:
                        self.quarter[0, q, i] = (u[x, 3] + u[x + 1, 3] + p[x, 3] + p[x + 1, 3]) // 4
                    else:
                        self.quarter[0, q, i] = p[x, 3]
                    self.quarter[1, q, i], self.quarter[2, q, i] = p[x, 2], p[x, 1]
        if v < h + 8:
            self.mark(v)
        if v < h + 16 and v % 2 == 0:
            self.collect(v)
        if v % 4 == 0 and v >= 36:
            self.clear_near_fours((v - 36) // 4)

    def clear_near_fours(self, q):
        """The constellation search clears the count bytes of 4 around each undotted
        candidate (the pages here hold no group, so no cell is ever marked done)."""
        for o in range(self.qw):
            if not 4 <= self.counts[q % 32, o] <= 6:
                continue
            for r, c in [(q, o + 1), (q, o + 2)] + [(q + dq, o + dc) for dq in (1, 2) for dc in (-1, 0, 1, 2)]:
                if 0 <= c < self.qw and self.counts[r % 32, c] == 4:
                    self.counts[r % 32, c] = 0

    def mark(self, v):
        cells = self.cells
        if v < self.h:
            if v % 8 == 0:
                self.cmin[:], self.cmax[:] = 255, 0
            sb = self.ring[v % 480, :, 0]
            for i in range(cells):
                self.cmin[i] = min(self.cmin[i], sb[8 * i:8 * i + 8].min())
                self.cmax[i] = max(self.cmax[i], sb[8 * i:8 * i + 8].max())
                self.ext[i, 0], self.ext[i, 1] = self.cmin[i], self.cmax[i]
        if v >= 8 and v % 2 == 0:
            y = v - 8
            up = 0 if y < 5 else y - 5
            base = self.mrow(y // 2)
            self.mask[base:base + self.pitch] = 0
            for i in range(1, cells):
                c = self.contrast[(y // 8) % 60, i]
                if c == 0:
                    continue
                for k in range(4):
                    x = 8 * i + 2 * k
                    m = (self.px(x, up, 0) + self.px(x, y + 5, 0) + self.px(x - 5, y, 0) + self.px(x + 5, y, 0)) // 4
                    s, a = self.px(x, y, 0), self.px(x, y, 2)
                    if abs(a - 128) <= TOL:
                        dot = s > m + c
                    else:
                        dot = s > m + c // 2 and (abs(a - self.px(x, y + 5, 2)) > TOL or abs(a - self.px(x, up, 2)) > TOL)
                    if dot:
                        self.mask[base + 4 * i + k] = 2
            r = 3 + (y // 2) % 26
            if 26 <= r <= 28:
                self.mask[(r - 26) * self.pitch:(r - 25) * self.pitch] = self.mask[base:base + self.pitch]
            if 3 <= r <= 5:
                self.mask[(r + 26) * self.pitch:(r + 27) * self.pitch] = self.mask[base:base + self.pitch]
        if v % 8 == 7 and v < self.h:
            for i in range(cells):
                mn, mx = self.ext[i, 0], self.ext[i, 1]
                if mx - mn < 12 and 0 < i < cells - 1:
                    mn, mx = self.ext[i - 1:i + 2, 0].min(), self.ext[i - 1:i + 2, 1].max()
                self.contrast[(v // 8) % 60, i] = (mx - mn) // 2 if mx >= 130 or mx - mn >= 16 else 0

    # ---- tracing ----
    def take(self, sp, pos, dx, dy):
        if self.mask[pos] not in (2, 3):
            return False
        if self.mask[pos] == 3:
            sp["touch"] = 1
        self.mask[pos] = 1
        sp["sx"] += dx
        sp["sy"] += dy
        sp["x0"], sp["x1"] = min(sp["x0"], dx), max(sp["x1"], dx)
        sp["y0"], sp["y1"] = min(sp["y0"], dy), max(sp["y1"], dy)
        sp["n"] += 1
        return True

    def touch(self, sp, pos):
        if self.mask[pos] in (2, 3):
            self.mask[pos] = 3
            sp["touch"] = 1

    SIDES = {"L": [(-1, 0), (-1, 1)], "B": [(-1, 1), (0, 1), (1, 1)], "R": [(1, 0), (1, -1), (1, 1)],
             "D": [(-1, 1), (0, 1), (1, 1), (-1, 0)]}

    def trace(self, col, r):
        base = self.mrow(r)
        while col < self.pitch and self.mask[base + col] not in (2, 3):
            col += 1
        if col >= self.pitch:
            return None
        start = base + col
        sp = dict(col=col, row=r, sx=0, sy=0, x0=0, x1=0, y0=0, y1=0, n=1, touch=int(self.mask[start] == 3))
        self.mask[start] = 1
        P = self.pitch

        def step(k):
            return start + STEP_DX[k] + STEP_DY[k] * P

        def take_range(a, b, side):
            for k in range(a, b + 1):
                if self.take(sp, step(k), STEP_DX[k], STEP_DY[k]):
                    for dx, dy in self.SIDES[side]:
                        self.touch(sp, step(k) + dx + dy * P)

        def near(k, side):
            if self.mask[step(k)] != 0:
                for dx, dy in self.SIDES[side]:
                    self.touch(sp, step(k) + dx + dy * P)

        def empty(k):
            return self.mask[step(k)] == 0

        pattern = 0
        for k in range(5):
            if self.take(sp, step(k), STEP_DX[k], STEP_DY[k]):
                pattern += (16, 8, 4, 2, 1)[k]
        def run(actions):
            for act in actions:
                if act[0] == "take":
                    take_range(*act[1:])
                elif act[0] == "near":
                    near(*act[1:])
                else:  # ("empty", step, actions when it is, actions when not)
                    run(act[2] if empty(act[1]) else act[3])

        run(ACTIONS.get(pattern, []))
        sp["cx"] = col + rnd(sp["sx"] / sp["n"])
        sp["cy"] = r + rnd(sp["sy"] / sp["n"])
        return sp

    def measure(self, sp, bg):
        x0, x1, y0, y1 = sp["x0"], sp["x1"], sp["y0"], sp["y1"]
        if x0 == x1:
            x0, x1 = x0 - 1, x1 + 1
        if y0 == y1:
            y0, y1 = y0 - 1, y1 + 1
        c0, c1 = max(0, 2 * (sp["col"] + x0) - 1), min(self.w - 1, 2 * (sp["col"] + x1) + 1)
        l0, l1 = max(0, 2 * (sp["row"] + y0) - 1), 2 * (sp["row"] + y1) + 1
        win = np.array([[self.px(x, y, 1) for x in range(c0, c1 + 1)] for y in range(l0, l1 + 1)])
        t = (bg + int(win.max())) // 2
        ys, xs = np.nonzero(win >= t)
        xs, ys = xs + c0, ys + l0
        n = len(xs)
        if not (5 <= n <= 25) or not (2 <= xs.max() - xs.min() <= 5) or not (2 <= ys.max() - ys.min() <= 5):
            return None
        x, y = (xs.min() + xs.max()) // 2, (ys.min() + ys.max()) // 2
        if abs(int(xs.sum()) // n - x) <= 1 and abs(int(ys.sum()) // n - y) <= 1:
            return int(x), int(y), n
        return None

    def collect(self, v):
        if v == 0:
            self.counts[0:5] = 0
            return
        if v < 16:
            return
        r = (v - 16) // 2
        if v % 4 == 0:
            self.counts[((v - 16) // 4 + 5) % 32] = 0
        c = 0
        while c < 4 * self.cells:
            sp = self.trace(c, r)
            if sp is None:
                break
            c = sp["col"] + 1
            if sp["touch"] or sp["n"] > 10:
                continue
            px, py = 2 * sp["cx"], 2 * sp["cy"]
            b = lambda x, y: int(self.px(x, y, 1))  # noqa: E731
            if py > 5:
                bg = (b(px, py - 5) + b(px, py + 5) + b(px - 5, py) + b(px + 5, py)) // 4
            else:
                bg = (b(px - 5, py) + b(px + 5, py)) // 2
            got = self.measure(sp, bg)
            if got is None:
                continue
            x, y, n = got
            if not (0 <= x < self.w and 0 <= y < self.h) or x // 4 >= self.qw:
                continue
            qx, qy = x // 4, (y // 4) % 32
            cnt = self.counts[qy, qx]
            if cnt >= 128 or (cnt >= 64 and self.records[qy, qx, 0] == x and self.records[qy, qx, 1] == y):
                continue
            if cnt < 64:
                self.records[qy, qx, 0:3] = (x, y, n)
            self.records[qy, qx, 3:6] = (x, y, n)
            self.counts[qy, qx] = (cnt + 64) % 256
            for dx, dy in self.offsets:
                cx, cy = qx + dx, y // 4 + dy
                if cy >= 0 and 0 <= cx < self.qw:
                    self.counts[cy % 32, cx] = (self.counts[cy % 32, cx] + 1) % 256

    def dump(self, v):
        out = b""
        if v < self.h:
            out += self.ring[v % 480].astype(np.uint8).tobytes()
        out += self.ext.astype(np.uint8).tobytes() + self.mask.astype(np.uint8).tobytes()
        out += self.counts[:32].astype(np.uint8).tobytes() + self.records.astype("<i4").tobytes()
        return out


def page(w, h, seed):
    rng = np.random.default_rng(seed)
    L = rng.integers(180, 230, (h, w))
    a = 128 + rng.integers(-3, 4, (h, w))
    b = 128 + rng.integers(-4, 5, (h, w))
    for _ in range(w * h // 60):
        x, y = int(rng.integers(0, w - 4)), int(rng.integers(0, h - 4))
        n = int(rng.integers(1, 5))
        b[y:y + n, x:x + n] = rng.integers(150, 230)
        if rng.uniform() < 0.3:
            a[y:y + n, x:x + n] = rng.integers(140, 180)
    if seed % 2:
        b[h // 3:h // 3 + 10, :] = 140  # a tinted band: cells of small spread above 130
    if seed >= 3:
        # Irregular clusters up to 8 pixels across, for the tracing's every pattern.
        for _ in range(w * h // 40):
            x, y = int(rng.integers(0, w - 8)), int(rng.integers(0, h - 8))
            n = int(rng.integers(2, 9))
            blob = rng.uniform(size=(n, n)) < 0.55
            b[y:y + n, x:x + n][blob] = 210
    return [np.clip(p, 0, 255).astype(np.int64) for p in (L, a, b)]


def cases():
    out = []
    for w, h, seed in ((61, 70, 1), (64, 52, 2), (101, 90, 3), (120, 120, 4), (93, 100, 5)):
        L, a, b = page(w, h, seed)
        m = Model(w, h)
        c = opcases.Case(name="%d x %d page %d" % (w, h, seed), width=w, height=h,
                         data={"L": L.astype(np.uint8).tobytes(), "a": a.astype(np.uint8).tobytes(),
                               "b": b.astype(np.uint8).tobytes()})
        for v in range(h + 36):
            y = min(v, h - 1)
            m.line(v, L[y], a[y], b[y])
            c.data["v%d" % v] = m.dump(v)
            if v % 8 == 7 and v < h:
                c.data["c%d" % (v // 8)] = m.contrast[(v // 8) % 60].astype("<i4").tobytes()
            if v % 4 == 1 and v < h:
                c.data["q%d" % (v // 4)] = np.concatenate([m.quarter[k, v // 4] for k in range(3)]).astype(np.uint8).tobytes()
        out.append(c)
    return out


def trace_cases():
    """Random masks of 0, 2 and 3 (cell 0 empty as the marking leaves it) traced row by row:
    block "mask" in, "spots" the spots found (start column, count, touch flag, mask centre,
    box; ints) and "after" the mask they leave."""
    rng = np.random.default_rng(7)
    out = []
    for k in range(40):
        m = Model(64, 64)
        density = (0.2, 0.35, 0.5, 0.7)[k % 4]
        mask = np.where(rng.uniform(size=33 * m.pitch) < density, 2, 0)
        mask[rng.uniform(size=mask.size) < 0.05] = 3
        rows = mask.reshape(33, m.pitch)
        rows[:, 0:4] = 0
        m.mask = mask.copy()
        r = int(rng.integers(0, 52))
        spots = []
        c = 0
        while c < m.pitch:
            sp = m.trace(c, r)
            if sp is None:
                break
            c = sp["col"] + 1
            spots += [sp["col"], sp["n"], sp["touch"], sp["cx"], sp["cy"], sp["x0"], sp["x1"], sp["y0"], sp["y1"]]
        out.append(opcases.Case(name="mask %d, row %d" % (k, r), row=r, data={
            "mask": mask.astype(np.uint8).tobytes(), "spots": np.array(spots, "<i4").tobytes(),
            "after": m.mask.astype(np.uint8).tobytes()}))
    return out


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "trace":
        opcases.write(sys.argv[2], trace_cases())
    else:
        opcases.write(sys.argv[-1], cases())
