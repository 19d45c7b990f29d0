#!/usr/bin/env python3
"""Model of the selection rasteriser, typed from its rules in NumPy: the reading of a
selection text, the edge table of each polygon, the row crossings and the even-odd fill,
the expansion of bit masks, the bands of run lists, the box-blur table and window, the
bounds and the pixel window. Axis-aligned rectangles are checked against
skimage.draw.rectangle before any case is written.

Usage: selection_model.py CASEFILE

Writes generated cases: fields "text" (the selection text), "width", "lines", "blur",
"window" (x, y, width, height in pixels, or "none" when no element gave a box); blocks
"out" (every row's values) and "touched" (one byte per row: 1 when the row was drawn).
"""
import math
import os
import random
import sys

import numpy as np
from skimage import draw

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402

REACH = float(1 << 20)


# ---- tokens: a word and ":" is a label, the rest of a line a value; "#" a comment ----
def tokens(text):
    i, n = 0, len(text)
    while True:
        while i < n and text[i] in " \t\n\v\f\r":
            i += 1
        if i < n and text[i] == "#":
            while i < n and text[i] != "\n":
                i += 1
            continue
        if i >= n:
            return
        j, word, kind = i, [], "value"
        while j < n:
            c = text[j]
            if c == "\n":
                j += 1
                break
            if c == ":":
                kind = "label"
                j += 1
                break
            if c == "#":
                while j < n and text[j] != "\n":
                    j += 1
                break
            if c != "\r":
                word.append(c)
            j += 1
        i = j
        s = "".join(word).rstrip(" \t\n\v\f\r")
        if len(s) > 255:
            kind = "other"
        yield kind, s


class Stream:
    def __init__(self, text):
        self.it = tokens(text)
        self.kind, self.text = "end", ""

    def next(self):
        try:
            self.kind, self.text = next(self.it)
        except StopIteration:
            self.kind, self.text = "end", ""
        return self.kind

    def is_(self, word):
        return self.text.lower() == word.lower()


def reals(s, count):
    """The first count reals of s as a scanner reads them, or None."""
    out, words = [], s.split()
    for w in words[:count]:
        try:
            v = float(w)
        except ValueError:
            return None
        if not math.isfinite(v):
            return None
        out.append(v)
    return out if len(out) == count else None


def ints(s, count):
    out, words = [], s.split()
    for w in words[:count]:
        try:
            v = int(w)
        except ValueError:
            return None
        if v < -2**31 or v >= 2**31:
            return None
        out.append(v)
    return out if len(out) == count else None


def inclusion(t, el):
    if t.is_("Include") or t.is_("Exclude"):
        el["exclude"] = t.is_("Exclude")
        return True
    return False


def read_poly(t):
    if t.next() != "value":
        return None
    el = {"kind": "poly", "exclude": False, "points": []}
    if inclusion(t, el) and t.next() != "value":
        return None
    while t.kind == "value":
        p = reals(t.text, 2)
        if p:
            el["points"].append(tuple(p))
        t.next()
    if el["points"] and el["points"][-1] == el["points"][0]:
        el["points"].pop()
    return el


def read_bmask(t):
    if t.next() != "value":
        return None
    el = {"kind": "bmask", "exclude": False}
    if inclusion(t, el) and t.next() != "value":
        return None
    v = ints(t.text, 6)
    if v is None:
        return None
    x, y, count, rows, rb, bits = v
    if t.next() != "value":
        return None
    total = rows * rb
    if rows <= 0 or rb <= 0 or total > 2**31 - 1:
        return None
    if 1 <= bits <= 8 and count > 0 and count * bits > rb * 8:
        return None
    data = bytearray()
    while t.kind == "value":
        s = t.text
        if len(s) % 2 or len(s) > 2 * (total - len(data)):
            return None
        try:
            data += bytes.fromhex(s) if all(c in "0123456789abcdefABCDEF" for c in s) else None
        except TypeError:
            return None
        t.next()
    if len(data) != total:
        return None
    el.update(x=x, y=y, count=count, rows=rows, rb=rb, bits=bits, data=bytes(data))
    return el


def read_tmask(t):
    if t.next() != "value":
        return None
    el = {"kind": "tmask", "exclude": False, "records": []}
    if not inclusion(t, el):
        return None
    if t.next() != "value":
        return None
    w = t.text.split()
    head = ints(" ".join(w[:2]), 2)
    band = reals(" ".join(w[2:3]), 1)
    if head is None or band is None:
        return None
    records, pairs = head
    el["band"] = band[0]
    room = 2 * (records + pairs)
    if room <= 0 or room > 2**31 - 1:
        return None
    used = 0
    for _ in range(max(records, 0)):
        if t.next() != "value":
            return None
        w = t.text.split()
        n = reals(" ".join(w[:1]), 1)
        if n is None or abs(n[0]) > 1e15:
            return None
        k = int(n[0])
        if k == 0:
            break
        npairs = max(k, 0)
        if npairs > pairs - used:
            return None
        rest = reals(" ".join(w[1:2 + 2 * npairs]), 1 + 2 * npairs)
        if rest is None:
            return None
        el["records"].append((n[0], rest[0], rest[1:]))
        used += npairs
    return el


def read_selection(text):
    t = Stream(text)
    out, inc, exc = False, [], []
    while True:
        if t.next() == "end":
            return out, []
        if t.kind == "label" and t.is_("Selection"):
            break
    t.next()
    if t.kind == "value" and t.is_("Out"):
        out = True
    while t.kind != "end":
        if t.kind in ("label", "value") and t.is_("EndSelection"):
            break
        if t.kind == "label":
            reader = None
            if t.is_("Poly") or t.is_("Rect"):
                reader = read_poly
            elif t.is_("BitMask"):
                reader = read_bmask
            elif t.is_("TransMask"):
                reader = read_tmask
            if reader:
                el = reader(t)
                if el:
                    (exc if el["exclude"] else inc).append(el)
                continue
        t.next()
        while t.kind not in ("end", "label"):
            t.next()
    return out, inc[::-1] + exc


# ---- drawing ----
def to_pixel(v, span):
    reach = REACH * max(span, 0)
    if math.isnan(v):
        v = 0.0
    v = min(max(v, -reach), reach)
    return int(v + 0.5)


def tdiv(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


class Model:
    def __init__(self, text, W, H, blur, inside=255, outside=0, frame=(0.0, 0.0, 1.0, 1.0)):
        self.W, self.H = W, H
        self.x0, self.y0 = frame[0], frame[1]
        self.x1, self.y1 = frame[0] + frame[2], frame[1] + frame[3]
        self.out, self.els = read_selection(text)
        self.inside, self.outside = (outside, inside) if self.out else (inside, outside)
        for el in self.els:
            self.prepare(el)
        self.bounds()
        k = 0
        if blur > 0:
            kk = max(W / (self.x1 - self.x0), H / (self.y1 - self.y0)) * blur * 0.001 + 0.5
            k = int(kk) if kk >= 1 else 0
        self.c = k

    def prepare(self, el):
        el["active"] = False
        if el["kind"] == "poly":
            pts = el["points"]
            if len(pts) < 3:
                return
            W, H = self.W, self.H
            sx = (W - 1) / (self.x1 - self.x0)
            sy = (H - 1) / (self.y1 - self.y0)
            cols = [to_pixel((x - self.x0) * sx, W - 1) for x, _ in pts]
            rows = [to_pixel((y - self.y0) * sy, H - 1) for _, y in pts]
            edges = []
            for i in range(len(pts)):
                j = (i + 1) % len(pts)
                v, u, w, a = cols[i], rows[i], cols[j], rows[j]
                dy = u - a
                if dy == 0:
                    e = dict(dy=0, dx=v, b=w)
                else:
                    dx = w - v
                    e = dict(dy=dy, dx=dx, b=-(dx * a + dy * w))
                e["first"], e["end"] = min(u, a), max(u, a)
                edges.append(e)
            edges.sort(key=lambda e: e["first"])  # stable
            el["edges"] = edges
            el["first"], el["last"] = min(rows), max(rows)
            el["active"] = True
        elif el["kind"] == "bmask":
            el["active"] = True
        else:
            recs = el["records"]
            el["active"] = bool(recs) and int(recs[0][0]) >= 1
            if el["active"]:
                el["cur"] = 0
                el["band_end"] = recs[0][1] + el["band"]

    def bounds(self):
        W, H = self.W, self.H
        if self.out or not self.els:
            b = (0.0, 0.0, 1.0, 1.0)
        else:
            b = [1.0, 1.0, 0.0, 0.0]
            for el in self.els:
                if el["kind"] != "poly" or not el["points"]:
                    e = (0.0, 0.0, 1.0, 1.0)
                    if el["kind"] == "poly" and el["exclude"]:
                        continue
                else:
                    if el["exclude"]:
                        continue
                    xs = [p[0] for p in el["points"]]
                    ys = [p[1] for p in el["points"]]
                    e = (min([1.0] + xs), min([1.0] + ys), max([0.0] + xs), max([0.0] + ys))
                b = [min(b[0], e[0]), min(b[1], e[1]), max(b[2], e[2]), max(b[3], e[3])]
        x0, y0, x1, y1 = b
        if x1 < x0 or y1 < y0:
            self.window = None
            return

        def hold(v):
            return min(max(v, -1.0), 2.0)

        fx, fy, fw, fh = hold(x0), hold(y0), hold(x1) - hold(x0), hold(y1) - hold(y0)

        def near(f, n):
            return int(f * n + 0.4999) if f >= 0 else int(f * n - 0.4999)

        x, y = near(fx, W), near(fy, H)
        self.window = (x, y, int((fx + fw) * W + 0.5) - x, int((fy + fh) * H + 0.5) - y)

    def draw_poly(self, el, row, y):
        if y < el["first"]:
            return False
        if y >= el["last"]:
            el["active"] = False
            return False
        value = self.outside if el["exclude"] else self.inside
        cross, keep = [], []
        edges = el["edges"]
        k = 0
        while k < len(edges) and edges[k]["first"] <= y:
            e = edges[k]
            if e["end"] > y:
                cross.append(tdiv(e["dy"] - y * e["dx"] - e["b"] - 1, e["dy"]))
                keep.append(e)
            k += 1
        el["edges"] = keep + edges[k:]
        cross.sort()
        W = self.W
        for i in range(0, len(cross), 2):
            lo = max(cross[i], 0)
            hi = min(cross[i + 1] if i + 1 < len(cross) else W - 1, W - 1)
            if lo <= hi:
                row[lo:hi + 1] = value
        return True

    def draw_bmask(self, el, row, y):
        if y < el["y"] or y >= el["y"] + el["rows"]:
            return False
        src = el["data"][(y - el["y"]) * el["rb"]:(y - el["y"] + 1) * el["rb"]]
        bits = el["bits"]
        lo, hi = max(el["x"], 0), min(el["x"] + el["count"], self.W)
        if bits == 8:
            for x in range(lo, hi):
                row[x] = src[x - el["x"]]
        elif 1 <= bits <= 7:
            stream = "".join(format(b, "08b") for b in src)
            for x in range(lo, hi):
                i = (x - el["x"]) * bits
                k = int(stream[i:i + bits], 2)
                row[x] = k * 255 // ((1 << bits) - 1)
        return True

    def draw_tmask(self, el, row, y):
        recs = el["records"]
        if el["cur"] >= len(recs):
            return False
        fy = self.y0 + y / (self.H - 1) * (self.y1 - self.y0) if self.H > 1 else float("nan")
        if fy + el["band"] * 0.5 < recs[el["cur"]][1]:
            return False
        while fy >= el["band_end"]:
            el["cur"] += 1
            if el["cur"] >= len(recs) or int(recs[el["cur"]][0]) < 1:
                el["active"] = False
                return False
            el["band_end"] = recs[el["cur"]][1] + el["band"]
        value = self.outside if el["exclude"] else self.inside
        n, _, xs = recs[el["cur"]]
        W = self.W
        for i in range(int(n)):
            xa, xb = xs[2 * i], xs[2 * i + 1]
            q = to_pixel((xa - self.x0) / (self.x1 - self.x0) * (W - 1), W - 1)
            l_ = to_pixel((xb - self.x0) / (self.x1 - self.x0) * (W - 1), W - 1)
            q, l_ = max(q, 0), min(l_, W - 1)
            if l_ >= q:
                row[q:l_ + 1] = value
        return True

    def render(self, y):
        row = np.full(self.W, self.outside, dtype=np.uint8)
        drawn = 0
        for el in self.els:
            if not el["active"]:
                continue
            f = {"poly": self.draw_poly, "bmask": self.draw_bmask, "tmask": self.draw_tmask}[el["kind"]]
            drawn += 1 if f(el, row, y) else 0
        return row, drawn != 0 or self.out

    def rows(self, first=0):
        """Every row from first to H - 1, and its touched flag."""
        W, H, c = self.W, self.H, self.c
        out = np.zeros((H - first, W), dtype=np.uint8)
        touched = np.zeros(H - first, dtype=np.uint8)
        if c <= 0:
            for y in range(first, H):
                out[y - first], t = self.render(y)
                touched[y - first] = t
            return out, touched
        e, d = c // 2, c - c // 2 - 1
        table = blur_table(c)
        drawn = {}
        for y in range(first - e, H + d):
            drawn[y] = self.render(y)[0] != 0
        for y in range(first, H):
            box = np.zeros((c, W + c - 1), dtype=np.int64)
            for i, r in enumerate(range(y - e, y + d + 1)):
                box[i, e:e + W] = drawn[r]
            col = box.sum(axis=0)
            for x in range(W):
                out[y - first, x] = table[col[x:x + c].sum()]
            touched[y - first] = 1 if out[y - first].any() else 0
        return out, touched


def blur_table(c):
    n = c * c
    return [0] + [(n // 2 + 255 * k) // n for k in range(1, n)] + [255]


# ---- generated texts ----
def gen_text(rng):
    parts = ["# generated selection\n"]
    if rng.random() < 0.2:
        parts.append("Junk: 1 2 3\n")
    parts.append("Selection:" + (" Out" if rng.random() < 0.2 else "") + "\n")
    for _ in range(rng.randint(0, 4)):
        k = rng.random()
        inc = rng.choice(["", "Include\n", "Exclude\n", "include\n"])
        if k < 0.55:
            parts.append(rng.choice(["Poly:\n", "Rect:\n"]) + inc)
            n = rng.randint(0, 7)
            pts = [(round(rng.uniform(-0.3, 1.3), 3), round(rng.uniform(-0.3, 1.3), 3)) for _ in range(n)]
            if pts and rng.random() < 0.2:
                pts.append(pts[0])
            for x, y in pts:
                parts.append(f"{x} {y}\n")
            if rng.random() < 0.1:
                parts.append("not a point\n")
        elif k < 0.75:
            bits = rng.choice([1, 2, 3, 4, 8])
            count, rows = rng.randint(1, 12), rng.randint(1, 6)
            rb = (count * bits + 7) // 8 + rng.randint(0, 1)
            if rng.random() < 0.1:
                rb = max(1, (count * bits) // 8 - 1)  # too short: dropped
            x, y = rng.randint(-3, 20), rng.randint(-3, 20)
            data = bytes(rng.randrange(256) for _ in range(rows * rb))
            parts.append("BitMask:\n" + (inc or "Include\n") + f"{x} {y} {count} {rows} {rb} {bits}\n")
            h = data.hex()
            while h:
                cut = 2 * rng.randint(1, 8)
                parts.append(h[:cut] + "\n")
                h = h[cut:]
        else:
            recs = []
            y = rng.uniform(-0.1, 0.3)
            for _ in range(rng.randint(1, 4)):
                n = rng.randint(1, 3)
                xs = sorted(round(rng.uniform(-0.2, 1.2), 3) for _ in range(2 * n))
                recs.append((n, round(y, 3), xs))
                y += rng.uniform(0.05, 0.3)
            pairs = sum(r[0] for r in recs) - (1 if rng.random() < 0.1 else 0)
            band = round(rng.uniform(0.05, 0.3), 3)
            parts.append("TransMask:\n" + rng.choice(["Include\n", "Exclude\n"]) + f"{len(recs)} {pairs} {band}\n")
            for n, yy, xs in recs:
                parts.append(f"{n} {yy} " + " ".join(str(v) for v in xs) + "\n")
    if rng.random() < 0.5:
        parts.append("EndSelection:\n")
    return "".join(parts)


def check_rectangles():
    """Clockwise rectangles at least two rows high fill rows r0 .. r1 - 1 and columns
    c0 .. c1 + 1 of their corner pixels: skimage.draw.rectangle of that extent."""
    rng = random.Random(7)
    for _ in range(60):
        W, H = rng.randint(5, 60), rng.randint(5, 60)
        c0, c1 = sorted(rng.sample(range(W), 2))
        r0, r1 = sorted(rng.sample(range(H), 2))
        if r1 - r0 < 2:
            continue
        x0, x1 = c0 / (W - 1), c1 / (W - 1)
        y0, y1 = r0 / (H - 1), r1 / (H - 1)
        text = f"Selection:\nRect:\n{x0!r} {y0!r}\n{x1!r} {y0!r}\n{x1!r} {y1!r}\n{x0!r} {y1!r}\n"
        got, _ = Model(text, W, H, 0).rows()
        want = np.zeros((H, W), dtype=np.uint8)
        rr, cc = draw.rectangle((r0, c0), end=(r1 - 1, min(c1 + 1, W - 1)), shape=(H, W))
        want[rr, cc] = 255
        assert np.array_equal(got, want), (text, W, H)


def main():
    check_rectangles()
    rng = random.Random(143)
    cases = []
    for k in range(160):
        W, H = rng.randint(1, 40), rng.randint(1, 40)
        blur = rng.choice([0, 0, 0, 40, 80, 150])
        text = gen_text(rng)
        m = Model(text, W, H, blur)
        out, touched = m.rows()
        window = "none" if m.window is None else ",".join(str(v) for v in m.window)
        cases.append(opcases.Case(name=f"generated {k}", text=text, width=W, lines=H, blur=blur, window=window,
                                  data={"out": out.tobytes(), "touched": touched.tobytes()}))
    # Rows wide enough for every step of the vector kernels, with boxes below and above 2^14
    # pixels (the blurred values worked in singles, then in doubles).
    for k, (text, W, H, blur) in enumerate([
            ("Selection:\nPoly:\n0.5 0.1\n0.9 0.5\n0.45 0.95\n0.05 0.4\n", 301, 90, 200),
            ("Selection:\nPoly:\n0.5 0.1\n0.9 0.5\n0.45 0.95\n0.05 0.4\nRect:\nExclude\n0.3 0.3\n0.6 0.3\n0.6 0.6\n0.3 0.6\n",
             301, 60, 450)]):
        m = Model(text, W, H, blur)
        out, touched = m.rows()
        window = ",".join(str(v) for v in m.window)
        cases.append(opcases.Case(name=f"wide {k}", text=text, width=W, lines=H, blur=blur, window=window,
                                  data={"out": out.tobytes(), "touched": touched.tobytes()}))
    opcases.write(sys.argv[1], cases)


if __name__ == "__main__":
    main()
