#!/usr/bin/env python3
"""Model of smartscan: every line is normalised window by window (levels from the histogram
of each window, averaged with the line's previous ones, in float32; a flat window scaled by
255 / white, one with text stretched between black and white as t^gamma x 245 + 10, in
double; the page's margins below 70 kept); then, on images of 10 lines or more, the binding
is the darkest line of the middle fifth, and each half (from its outer edge towards the
binding) gets its depth curve ln(W / white) / 0.0227 fitted by orthogonal polynomials of
degrees 0 to 7 (lines of white 0 left out), sampled at seven lines and expanded to the
degree-6 polynomial through them; each of the 18 distances 350 .. 775 is scored by the
column spread of the dark pixels of the stretched middle lines, and the first best is
used to stretch every line about its centre.

Usage: smartscan_model.py CASEFILE [CORPUSDIR]

Each case gives width, lines, windowsize and gammaillumadj; "in" holds the grey lines,
"out" what smartscan must make of them; "binding" and "distances" (upper, lower; 0 for a
half left as it is) say what the model found.
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402

F32 = np.float32


def white_level(h, n):
    if h[255] >= n:
        return F32(255)
    s, need, b = 255 * int(h[255]), n - int(h[255]), 254
    while b >= 0 and h[b] < need:
        s += b * int(h[b])
        need -= int(h[b])
        b -= 1
    if b >= 0:
        s += b * need
    return F32(s) / F32(n)


def black_level(h, n):
    if h[1] >= n:
        return F32(1)
    s, need, b = int(h[1]), n - int(h[1]), 2
    while b <= 255 and h[b] < need:
        s += b * int(h[b])
        need -= int(h[b])
        b += 1
    if b > 32:
        return F32(10)
    s += b * need
    return F32(s) / F32(n)


def clamp_byte(v):
    if v != v:
        return 0
    t = math.trunc(v) if math.isfinite(v) else v
    return 0 if not t > 0 else (int(t) if t < 255 else 255)


def divide(num, den):
    if den != 0:
        return num / den
    return math.inf if num > 0 else (-math.inf if num < 0 else math.nan)


def exposure(p, ws, gamma):
    """One line (int array): the corrected line and its black and white levels."""
    w = len(p)
    half, n = ws // 2, ws // 20
    q = p.copy()
    black = white = F32(0)
    if p[0] >= 70:
        start = 0
    else:
        idx = np.nonzero(p[1:] >= 70)[0]
        start = int(idx[0]) + 1 if len(idx) else w - 1
    if p[w - 1] >= 70:
        end = w - 1
    else:
        idx = np.nonzero(p[:w - 1] >= 70)[0]
        end = int(idx[-1]) if len(idx) else 0
    c = half
    while c <= end:
        first, last = c - half, min(c + half, end)
        win = p[first:last + 1]
        h = np.bincount(win, minlength=256)
        nw, nb = white_level(h, n), black_level(h, n)
        if white != 0:
            nw = (nw + white) * F32(0.5)
        if black != 0:
            nb = (nb + black) * F32(0.5)
        white, black = nw, nb
        mid = 0
        if white != 0:
            r = win.astype(np.float64) / float(white)
            mid = int(((r > 0.2) & (r < 0.8)).sum())
        stop = c if c + half <= end else w
        seg = p[first:stop]
        table = {}
        for v in np.unique(seg):
            v = int(v)
            if mid < 5:
                table[v] = clamp_byte(v / float(white) * 255.0) if white != 0 else 0
            else:
                t = divide(v - float(black), float(white) - float(black))
                if t < 0:
                    t = 0.0
                table[v] = clamp_byte(math.pow(t, gamma) * 245.0 + 10.0)
        lut = np.zeros(256, np.int64)
        for v, o in table.items():
            lut[v] = o
        q[first:stop] = lut[seg]
        c += half
    q[:start] = p[:start]
    q[end + 1:] = p[end + 1:]
    return q, black, white


class Fit:
    def __init__(self, xs, ys):
        cnt = len(xs)
        prev, cur = [0.0] * cnt, [1.0] * cnt
        self.a, self.alpha, self.beta = [], [], []
        s2_prev = 0.0
        for j in range(8):
            s2 = sy = sx = 0.0
            for i in range(cnt):
                s2 += cur[i] * cur[i]
                sy += ys[i] * cur[i]
                sx += xs[i] * cur[i] * cur[i]
            self.beta.append(0.0 if j == 0 else s2 / s2_prev)
            self.a.append(sy / s2)
            self.alpha.append(sx / s2)
            nxt = [(xs[i] - self.alpha[j]) * cur[i] - self.beta[j] * prev[i] for i in range(cnt)]
            prev, cur = cur, nxt
            s2_prev = s2

    def at(self, x):
        prev, cur = 0.0, 1.0
        v = self.a[0] * cur
        for j in range(7):
            nxt = (x - self.alpha[j]) * cur - self.beta[j] * prev
            v += self.a[j + 1] * nxt
            prev, cur = cur, nxt
        return v


def lagrange(xs, ys):
    c = [0.0] * 7
    for i in range(7):
        poly = [1.0] + [0.0] * 6
        degree, denom = 0, 1.0
        for j in range(7):
            if j == i:
                continue
            for k in range(degree + 1, 0, -1):
                poly[k] = poly[k - 1] - xs[j] * poly[k]
            poly[0] = -xs[j] * poly[0]
            degree += 1
            denom *= xs[i] - xs[j]
        coef = ys[i] / denom
        for k in range(7):
            c[k] += coef * poly[k]
    return c


def poly_at(c, x):
    v, p = 0.0, 1.0
    for k in range(7):
        v += c[k] * p
        p *= x
    return v


def stretch(c, m, w, a):
    f = [(a + poly_at(c, float(x))) / a for x in range(1, m + 1)]
    most = max([0.0] + f)
    most = max(most, 1.0)
    length = int(min(math.ceil(most * w), float(1 << 30)))
    return f, length, (length - w) // 2


def resample(line, factor, reversed_, length):
    w = len(line)
    buf = np.zeros(length, np.int64)
    tr = math.trunc(factor * w) if math.isfinite(factor * w) else 0
    if not tr >= 1:
        return buf
    t = min(tr, length)
    at = abs(length - t) // 2
    k = np.arange(t, dtype=np.int64)
    src = (w // 2 + k * w) // t
    src[0] = 0
    src = np.minimum(src, w - 1)
    if reversed_:
        buf[length - 1 - (at + k)] = line[w - 1 - src]
    else:
        buf[at + k] = line[src]
    return buf


def deviation(counts):
    k = len(counts)
    if k < 2:
        return 0.0
    s, s2 = int(counts.sum()), int((counts.astype(object) ** 2).sum())
    return math.sqrt(float(k * s2 - s * s) / float(k * (k - 1)))


def correct_half(lines, whites, reversed_, w):
    """lines: list of int arrays from the outer edge in; returns the distance used or 0."""
    m = len(lines)
    if m < 8:
        return 0
    most = max(whites) if whites else F32(-1)
    xs, ys = [], []
    for x in range(m):
        if not whites[x] > 0:
            continue
        xs.append(float(x + 1))
        ys.append(float(F32(math.log(float(most) / float(whites[x])) * 44.052863436123346)))
    if len(xs) < 8:
        return 0
    fit = Fit(xs, ys)
    sx, sy, prev = [], [], 0
    for k in range(7):
        t = math.trunc((m - 1) / 6.0 * k + 0.5) + 1
        if t <= prev:
            t = prev + 1
        sx.append(float(t))
        sy.append(fit.at(float(t)))
        prev = t
    c = lagrange(sx, sy)
    best, chosen = 0.0, 0.0
    for k in range(18):
        a = 350.0 + 25.0 * k
        f, length, _ = stretch(c, m, w, a)
        counts = np.zeros(length, np.int64)
        for x in range(1, m + 1):
            if x - 1 < m // 10 or x - 1 >= m - m // 10:
                continue
            counts += resample(lines[x - 1], f[x - 1], reversed_, length) < 255
        l0, l1, r0, r1 = w // 10, w // 2 - w // 10, w // 10 + w // 2, w - w // 10
        s = deviation(counts[l0:max(l1, l0)]) + deviation(counts[r0:max(r1, r0)])
        if s > best:
            best, chosen = s, a
    if chosen == 0:
        return 0
    f, length, o = stretch(c, m, w, chosen)
    for x in range(1, m + 1):
        lines[x - 1][:] = resample(lines[x - 1].copy(), f[x - 1], reversed_, length)[o:o + w]
    return chosen


def smartscan(c, img):
    H, W = img.shape
    ws, gamma = c.number("windowsize"), float(c["gammaillumadj"])
    out = np.empty_like(img)
    whites = []
    for y in range(H):
        out[y], _, wl = exposure(img[y], ws, gamma)
        whites.append(wl)
    c["binding"], c["distances"] = -1, [0, 0]
    if H < 10:
        return out
    d = H // 2 - H // 10
    for y in range(d + 1, H // 2 + H // 10):
        if whites[y] < whites[d]:
            d = y
    c["binding"] = d
    upper = [out[y] for y in range(0, d + 1)]
    lower = [out[y] for y in range(H - 1, d, -1)]
    a1 = correct_half(upper, whites[:d + 1], False, W)
    a2 = correct_half(lower, [whites[y] for y in range(H - 1, d, -1)], True, W)
    c["distances"] = [int(a1), int(a2)]
    return out


def finish(c, img):
    img = np.asarray(img).astype(np.int64)
    c["lines"], c["width"] = img.shape
    c.data["in"] = img.astype(np.uint8).tobytes()
    c.data["out"] = smartscan(c, img).astype(np.uint8).tobytes()
    return c


def book(rng, lines, width, binding, depth=60.0, dark=0.55):
    """A book page: text rows on white paper, the lines near the binding darker and shrunk
    towards the centre, dark margins left and right."""
    page = np.full((lines, width), 235.0)
    for y in range(6, lines - 6, 9):
        for x in range(width // 12, width - width // 12, 14):
            if rng.random() < 0.8:
                page[y:y + 4, x:x + int(rng.integers(4, 11))] = rng.uniform(20, 60)
    page[:, : width // 30] = 30
    page[:, width - width // 30:] = 30
    out = np.empty_like(page)
    for y in range(lines):
        closeness = math.exp(-abs(y - binding) / (lines / 10.0))
        shade = 1 - (1 - dark) * closeness
        s = 1 - depth / 1000.0 * closeness  # shrunk about the centre
        xs = (np.arange(width) - width / 2) / s + width / 2
        row = np.interp(xs, np.arange(width), page[y], left=30, right=30)
        out[y] = row * shade
    return np.clip(out + rng.normal(0, 3, out.shape), 0, 255)


def dark_line(page, y):
    page = page.copy()
    page[y, 5:-5] = 75
    return page


def corpus_cases(corpus):
    from PIL import Image
    out = []
    path = os.path.join(corpus, "lucasta.047.jpg")
    if os.path.exists(path):
        g = np.array(Image.open(path).convert("L"))
        out.append(finish(opcases.Case(name="lucasta.047", windowsize=64, gammaillumadj=1.4, corpus=1), g))
    path = os.path.join(corpus, "w91frag.jpg")
    if os.path.exists(path):
        g = np.array(Image.open(path).convert("L"))
        out.append(finish(opcases.Case(name="w91frag", windowsize=40, gammaillumadj=0.8, corpus=1), g))
    path = os.path.join(corpus, "1555.007.jpg")
    if os.path.exists(path):
        g = np.array(Image.open(path).convert("L"))
        out.append(finish(opcases.Case(name="1555.007 as grey", windowsize=100, gammaillumadj=1.0, corpus=1), g))
    return out


def cases(corpus):
    rng = np.random.default_rng(22130)
    flat = np.full((40, 60), 200)
    dim = np.full((30, 50), 60)
    dim[:, 20:25] = 90
    out = [
        finish(opcases.Case(name="book of 200 lines", windowsize=40, gammaillumadj=1.2), book(rng, 200, 180, 93)),
        finish(opcases.Case(name="book, binding low", windowsize=30, gammaillumadj=0.7), book(rng, 150, 160, 84)),
        finish(opcases.Case(name="windowsize 9: white 255, black 1", windowsize=9, gammaillumadj=1.0),
               book(rng, 60, 90, 30)),
        finish(opcases.Case(name="flat page unbent", windowsize=20, gammaillumadj=1.0), flat),
        finish(opcases.Case(name="lines below 70 pass", windowsize=16, gammaillumadj=1.3), dim),
        finish(opcases.Case(name="windowsize 2", windowsize=2, gammaillumadj=2.0), book(rng, 40, 30, 20)),
        finish(opcases.Case(name="9 lines: no distortion step", windowsize=10, gammaillumadj=1.0),
               book(rng, 9, 70, 4)),
        finish(opcases.Case(name="halves under 8 lines", windowsize=10, gammaillumadj=1.0), book(rng, 14, 70, 6)),
        finish(opcases.Case(name="a window wider than the line", windowsize=400, gammaillumadj=1.0),
               book(rng, 30, 120, 15)),
        finish(opcases.Case(name="1000 lines, binding at 520", windowsize=24, gammaillumadj=1.1),
               book(rng, 1000, 72, 520)),
        finish(opcases.Case(name="a darker line outside the middle fifth", windowsize=30, gammaillumadj=1.0),
               dark_line(book(rng, 120, 100, 64), 20)),
    ]
    return out + (corpus_cases(corpus) if corpus else [])


def main():
    opcases.write(sys.argv[1], cases(sys.argv[2] if len(sys.argv) > 2 else ""))


if __name__ == "__main__":
    main()
