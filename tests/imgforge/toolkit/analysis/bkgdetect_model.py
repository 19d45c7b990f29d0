#!/usr/bin/env python3
"""Models of background detection.

Threshold cases ("threshold"): a 256-bin histogram ("hist", little-endian int32), the rule
("tarsel" 0 or 1) and the threshold T. The class-variance rule is judged by OpenCV's Otsu
(cv2.threshold with THRESH_OTSU on an image of the histogram) and by
skimage.filters.threshold_otsu(hist=...), which must agree before the case is written; a
page whose upper class mean is under 160 keeps 210. The peak rule is a Python model.

Tag cases ("tags"): a lightness plane "in" (lines x width bytes), threshold, isofill; "out"
the tag plane (1 where nonBackgnd.yes), as NumPy's L < T and the 3 x 3 rule.

Usage: bkgdetect_model.py CASEFILE
"""
import os
import sys

import cv2
import numpy as np
from skimage.filters import threshold_otsu

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def upper_mean(h, t):
    k = np.arange(256)
    up = h[t + 1:]
    return float((k[t + 1:] * up).sum()) / float(up.sum()) if up.sum() else 0.0


def otsu_judged(h):
    img = np.repeat(np.arange(256, dtype=np.uint8), h).reshape(1, -1)
    t_cv, _ = cv2.threshold(img, 0, 255, cv2.THRESH_BINARY + cv2.THRESH_OTSU)
    t_sk = threshold_otsu(hist=(h, np.arange(256)))
    assert int(t_cv) == int(t_sk), (t_cv, t_sk)
    t = int(t_cv)
    return 210 if upper_mean(h, t) < 160 else t


def peak_rule(h):
    h = [int(v) for v in h]
    H = lambda k: h[k] if 0 <= k < 256 else None  # noqa: E731

    def others(k, lo, hi):
        return [H(j) for j in range(k + lo, k + hi + 1) if j != k and H(j) is not None]

    def local_peak(k):
        return all(v < h[k] for v in others(k, -5, -2)) and all(v <= h[k] for v in others(k, -1, 3))

    n = sum(h)
    c = min(n // 170, 32727)
    P, d = None, 0
    for k in range(255, -1, -1):
        if h[k] >= d and h[k] >= c:
            d = h[k]
            if local_peak(k):
                P = k
                break
    if P is None:
        return 210
    W = 12 if P < 100 else 24
    V, sec, sec_h, valley = 0, None, 0, False
    for k in range(P, -1, -1):
        if k != P and P - k <= W and h[k] >= d and h[k] >= c and h[k] >= sec_h and local_peak(k):
            sec, sec_h = k, h[k]
        if P - k > 10 and all(v >= h[k] for v in others(k, -5, 3)):
            V, valley = k, True
            break
    if valley and sec is not None:
        P, d = sec, sec_h
    q, f = d // 4, d // 8 + d // 2
    M = Q = F = None
    for k in range(255, V - 1, -1):
        if k > P:
            if h[k] <= q:
                M = 2 * P - k
        elif P - k <= 63:
            ok = all(v <= h[k] for v in others(k, -3, -1))
            if Q is None and h[k] <= q and ok:
                Q = k
            if F is None and h[k] <= f and ok:
                F = 2 * k - P
    g = 5.125 if P >= 150 else [0.125, 0.5, 0.875, 1.25, 1.625, 2.0][P // 25]
    if all(v == 0 for v in others(P, -5, 3)):
        return max(0, P - P // 8)
    if not valley:
        T = max(0, P - P // 8)
    elif Q is not None:
        T = V if Q < V else max(V, int(np.ceil(P - g * (P - Q) * 0.5)))
    elif F is not None:
        T = V if F < V else max(V, int(P - g * (P - F) * 0.5))
    elif M is not None:
        T = V if M < V else max(V, int(P - g * (P - M) * 0.5))
    else:
        T = min(255, P - P // 8)
    return 210 if T < 160 else T


def isofill(tags):
    lines, width = tags.shape
    padded = np.pad(tags.astype(int), 1)
    inside = np.pad(np.ones_like(tags, dtype=int), 1)
    t = sum(padded[1 + dy:1 + dy + lines, 1 + dx:1 + dx + width] for dy in (-1, 0, 1) for dx in (-1, 0, 1))
    n = sum(inside[1 + dy:1 + dy + lines, 1 + dx:1 + dx + width] for dy in (-1, 0, 1) for dx in (-1, 0, 1))
    out = tags.copy()
    out[(t == n - 1) & (tags == 0)] = 1
    out[(t == 1) & (tags == 1)] = 0
    return out


def hist_case(name, h, tarsel, want):
    h = np.asarray(h, dtype=np.int64)
    return opcases.Case(name=name, kind="threshold", tarsel=tarsel, want=want,
                        data={"hist": h.astype("<i4").tobytes()})


def bimodal(rng, paper, ink):
    k = np.arange(256)
    h = rng.integers(800, 2000) * np.exp(-0.5 * ((k - paper) / rng.uniform(3, 9)) ** 2)
    h += rng.integers(100, 600) * np.exp(-0.5 * ((k - ink) / rng.uniform(5, 20)) ** 2)
    return (h + rng.integers(0, 5, 256)).astype(np.int64)


def main():
    rng = np.random.default_rng(221)
    made = []
    for i in range(50):
        # Paper from dark to bright, so both the found threshold and the dark-page 210 occur.
        h = bimodal(rng, rng.integers(120, 250), rng.integers(10, 120))
        made.append(hist_case("otsu %d" % i, h, 0, otsu_judged(h)))
    dark = bimodal(rng, 120, 40)
    assert otsu_judged(dark) == 210
    made.append(hist_case("otsu dark page", dark, 0, 210))

    spike = np.zeros(256, np.int64)
    spike[230] = 5000
    made.append(hist_case("spike 230", spike, 1, 202))
    spike = np.zeros(256, np.int64)
    spike[150] = 5000
    made.append(hist_case("spike 150 stays below 160", spike, 1, 132))
    flat = np.ones(256, np.int64) * 10
    flat[3] = 9  # n / 170 = 15: no bin reaches the floor
    made.append(hist_case("nothing at the floor", flat, 1, 210))
    for i in range(12):
        h = bimodal(rng, rng.integers(170, 245), rng.integers(20, 140))
        made.append(hist_case("peak rule %d" % i, h, 1, peak_rule(h)))
    # A lone paper peak with smooth shoulders and no valley; a shoulder that only mirrors.
    k = np.arange(256)
    h = (1000 * np.exp(-0.5 * ((k - 220) / 30.0) ** 2)).astype(np.int64) + 1
    made.append(hist_case("wide peak", h, 1, peak_rule(h)))
    h = np.zeros(256, np.int64)
    h[200:256] = 50
    h[228] = 400
    h[100:130] = 3
    made.append(hist_case("plateau with a peak", h, 1, peak_rule(h)))
    for c in made[-14:]:
        assert c["want"] == peak_rule(np.frombuffer(c.data["hist"], "<i4")), c["name"]

    # Tags: a random plane, and fixtures that show the 3 x 3 rule.
    plane = rng.integers(0, 256, size=(13, 17)).astype(np.uint8)
    for fill in (0, 1):
        made.append(opcases.Case(name="random plane isofill %d" % fill, kind="tags", threshold=128, isofill=fill,
                                 width=17, lines=13, data={"in": plane.tobytes(),
                                                           "out": (isofill((plane < 128).astype(np.uint8)) if fill
                                                                   else (plane < 128).astype(np.uint8)).tobytes()}))
    fx = np.full((6, 7), 250, np.uint8)
    fx[1:4, 1:4] = 20
    fx[2, 2] = 250   # a hole in a tagged area
    fx[0, 6] = 20    # a corner pixel with its three neighbours
    fx[1, 5] = fx[1, 6] = fx[0, 5] = 20
    fx[0, 6] = 250   # the corner is the hole: n = 4, t = 3
    fx[5, 0] = 20    # a lone tag at a corner
    made.append(opcases.Case(name="holes, lone tags, corners", kind="tags", threshold=128, isofill=1, width=7,
                             lines=6, data={"in": fx.tobytes(),
                                            "out": isofill((fx < 128).astype(np.uint8)).tobytes()}))
    opcases.write(sys.argv[1], made)


if __name__ == "__main__":
    main()
