#!/usr/bin/env python3
"""NumPy model of hlc: every pixel of an 8-bit RGB image becomes a grey plus an amount of
one highlight colour, by the pictorial method (chroma projected onto the highlight's in an
opponent space, through a table of every (E, S) pair) or the presentation method (chroma
weighed by the hue distance to the highlight's); RGB output or two separations.

Usage: hlc_model.py CASEFILE

Each case gives "width", "lines", "hlrgb", "method" (pictorial or presentation), "hlcout",
optionally "window" (x, y, width, height), "in" the scanline-interleaved lines (R, G, B
planes) and "out" what hlc makes of them. Integer division truncates toward zero, as C's.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402

I = np.arange(256)
WR = np.trunc(0.253 * I + 0.5).astype(np.int64)
WG = np.trunc(0.684 * I + 0.5).astype(np.int64)
WB = np.trunc(0.063 * I + 0.5).astype(np.int64)
HALF = np.trunc(0.5 * I + 0.5).astype(np.int64)
QUARTER = np.trunc(0.25 * I + 0.5).astype(np.int64)


def tdiv(a, b):
    """C's integer division, truncating toward zero."""
    a = np.asarray(a, dtype=np.int64)
    q = np.abs(a) // abs(b)
    return np.where((a < 0) != (b < 0), -q, q)


def hue_1530(R, G, B):
    if G < R:
        if B < G:
            return int(tdiv(255 * (G - R), R - B)) + 255
        if B < R:
            return int(tdiv(255 * (R - B), R - G)) + 1275
        return int(tdiv(255 * (R - B), B - G)) + 1275
    if B < R:
        return int(tdiv(255 * (G - R), G - B)) + 255
    if B < G:
        return int(tdiv(255 * (B - G), G - R)) + 765
    return int(tdiv(255 * (B - G), B - R)) + 765


def clamp(v):
    return np.clip(v, 0, 255)


def render(R, G, B, hl, method, hlcout):
    Rh, Gh, Bh = hl
    tr, tg, tb = Rh * I // 255, Gh * I // 255, Bh * I // 255
    if method == "pictorial":
        Yh = 0.684 * Gh + 0.253 * Rh + 0.063 * Bh
        Eh, Sh = float(Rh - Gh), float(int((Rh + Gh) / 2) - Bh)
        ch = int(min(max(int(Yh + 0.5), 0), 255))
        ty = ch * I // 255
        E, S = np.meshgrid(np.arange(256), np.arange(256), indexing="ij")
        x, y = 2.0 * (E - 128), 2.0 * (S - 128)
        C = x * Eh + y * Sh
        h2 = (Eh * Eh + Sh * Sh) * (Eh * Eh + Sh * Sh)
        A = (x * x + y * y) * h2 / 255
        with np.errstate(divide="ignore", invalid="ignore"):
            p = C * C * C / A
        P = np.where(A == 0, 0, np.where(p <= 0, 0, np.where(p >= 255, 255, np.trunc(np.nan_to_num(p)))))
        P = P.astype(np.int64)
        Y = clamp(WR[R] + WG[G] + WB[B])
        e = clamp(HALF[R] + 128 - HALF[G])
        s = clamp(QUARTER[G] + QUARTER[R] - HALF[B] + 128)
        k = P[e, s]
        if hlcout:
            return [255 - k, clamp(k + Y - ty[k])]
        d = Y - ty[k]
        return [clamp(d + tr[k]), clamp(d + tg[k]), clamp(d + tb[k])]
    fh = hue_1530(Rh, Gh, Bh)
    u1, u2, u3 = tdiv(I * (255 - fh), 255), tdiv(I * (765 - fh), 255), tdiv(I * (1275 - fh), 255)
    mx, mn = np.maximum(np.maximum(R, G), B), np.minimum(np.minimum(R, G), B)
    c = mx - mn
    d = np.where(R > G, np.where(G > B, u1[c] + G - R, u3[c] + R - B),
                 np.where(R > B, u1[c] + G - R, u2[c] + B - G))
    d = np.where(d < 0, d + 6 * c, d)
    t = c - ((d - 2 * c) >> 1)
    f = np.where(d < 2 * c, (d >> 3) - (d >> 1) + c, np.where(d < 4 * c, c >> 2, (d >> 1) - (d >> 3) - (c >> 2) - c))
    g = np.where(d < 2 * c, mn + c - f, np.where(d < 4 * c, mn + t - (t >> 2), mn))
    grey = (R == G) & (G == B)
    if hlcout:
        return [np.where(grey, 255, clamp(255 - f)), np.where(grey, R, clamp(g + f))]
    k = clamp(f)
    return [np.where(grey, R, clamp(g + tr[k])), np.where(grey, G, clamp(g + tg[k])), np.where(grey, B, clamp(g + tb[k]))]


def model(planes, hl, method, hlcout, window):
    lines, width = planes[0].shape
    x0, y0, w, h = window if window else (0, 0, width, lines)
    R, G, B = (p.astype(np.int64) for p in planes)
    conv = render(R, G, B, hl, method, hlcout)
    out = [p.astype(np.int64).copy() for p in planes[:len(conv)]]
    rows, cols = slice(max(y0, 0), min(y0 + h, lines)), slice(max(x0, 0), min(x0 + w, width))
    for o, v in zip(out, conv):
        o[rows, cols] = v[rows, cols]
    return out


def lay_out(planes):
    return b"".join(p[r].astype("u1").tobytes() for r in range(planes[0].shape[0]) for p in planes)


def main():
    cases = []
    level = np.arange(64) * 255 // 63
    # The 64^3 grid: R across a line, G by line within a block of 64, B by block.
    line = np.arange(64 * 64)
    grid = [np.tile(level, (64 * 64, 1)), np.repeat(level[line % 64][:, None], 64, axis=1),
            np.repeat(level[line // 64][:, None], 64, axis=1)]

    def add(name, planes, hl=(255, 0, 0), method="pictorial", hlcout=False, window=None):
        out = model(planes, hl, method, hlcout, window)
        c = opcases.Case(name=name, width=planes[0].shape[1], lines=planes[0].shape[0], hlrgb=list(hl),
                         method=method, hlcout=int(hlcout))
        if window:
            c["window"] = list(window)
        c.data["in"] = lay_out(planes)
        c.data["out"] = lay_out(out)
        cases.append(c)

    for method in ("pictorial", "presentation"):
        for hlcout in (False, True):
            add(f"{method}{' hlcout' if hlcout else ''}, grid", grid, method=method, hlcout=hlcout)
        for hl in ((0, 128, 255), (200, 180, 20), (40, 220, 90), (255, 0, 255), (10, 10, 200)):
            add(f"{method}, highlight {hl}, grid", grid, hl=hl, method=method)
        add(f"{method}, one-column window", grid, method=method, window=(17, 100, 1, 3000))
        add(f"{method} hlcout, one-column window", grid, method=method, hlcout=True, window=(40, 0, 1, 4096))
    opcases.write(sys.argv[1], cases)


if __name__ == "__main__":
    main()
