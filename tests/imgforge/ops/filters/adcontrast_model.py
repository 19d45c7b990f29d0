#!/usr/bin/env python3
"""Model of the adaptive contrast filter "adcontrast", run by adcontrast_test.cpp.

Usage: adcontrast_model.py CASES OUT. Each case (tests/support/opcases.py) gives "in"
(scanline rows: "parts" image separations of "w" bytes, then "mask" mask parts of "w"
bytes), "w" x "h", "gain", "noise" (empty when not given), "size" (n_w, n_h), "gaussian",
"individual", "rect" (c0, r0, c1, r1, ends exclusive). The model writes "out".

Per pixel, over the neighbourhood rows y - n_h // 2 .. and columns x - n_w // 2 .. inside
the image: n, mean m, sigma = sqrt(max(sum v^2 / n - m^2, 0)); the fallback is the pixel,
or with "gaussian" and a noise level the binomially weighted mean over the weights inside.
Individual: |c - m| < s, sigma < s or sigma = 0 fall back, else m + g (1 - s / sigma)(c - m).
Joint: the separations' mean sigma decides for all of them. Results round half up and are
clamped to 0 .. 255.
"""
import math
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[4] / "tests" / "support"))
import opcases  # noqa: E402


def binomial(n):
    return np.array([math.comb(n - 1, k) for k in range(n)], dtype=np.float64)


def to_byte(r):
    return int(min(max(math.floor(r + 0.5), 0), 255)) if r + 0.5 > 0 else 0


def model(case):
    w, h = case.number("w"), case.number("h")
    parts, mask = case.number("parts"), case.number("mask")
    a = np.frombuffer(case.data["in"], dtype=np.uint8).reshape(h, parts + mask, w).astype(np.int64)
    out = a.copy()
    g = float(case["gain"])
    noise = case.get("noise", "")
    s = float(noise) if noise != "" else 0.0
    nw, nh = case.numbers("size")
    gaussian = case.number("gaussian") == 1 and noise != ""
    individual = case.number("individual") == 1
    c0, r0, c1, r1 = case.numbers("rect")
    weights = np.outer(binomial(nh), binomial(nw))
    weights /= weights.sum()
    for y in range(r0, r1):
        ya, yb = y - nh // 2, y - nh // 2 + nh
        for x in range(c0, c1):
            xa, xb = x - nw // 2, x - nw // 2 + nw
            ia, ib, ja, jb = max(ya, 0), min(yb, h), max(xa, 0), min(xb, w)
            stats = []
            for p in range(parts):
                block = a[ia:ib, p, ja:jb]
                n = block.size
                m = block.sum() / n
                var = (block * block).sum() / n - m * m
                sigma = math.sqrt(var) if var > 0 else 0.0
                f = float(a[y, p, x])
                if gaussian:
                    wt = weights[ia - ya:ib - ya, ja - xa:jb - xa]
                    f = float((wt * block).sum() / wt.sum())
                stats.append((m, sigma, f))
            if individual:
                for p, (m, sigma, f) in enumerate(stats):
                    d = a[y, p, x] - m
                    if abs(d) < s or sigma < s or sigma == 0:
                        out[y, p, x] = to_byte(f)
                    else:
                        out[y, p, x] = to_byte(m + g * (1 - s / sigma) * d)
            else:
                sbar = sum(st[1] for st in stats) / parts
                for p, (m, sigma, f) in enumerate(stats):
                    if sbar < s or sbar == 0:
                        out[y, p, x] = to_byte(f)
                    else:
                        out[y, p, x] = to_byte(m + g * (1 - s / sbar) * (a[y, p, x] - m))
    return out.astype(np.uint8).tobytes()


def main():
    cases = opcases.read(sys.argv[1])
    for case in cases:
        case.data["out"] = model(case)
    opcases.write(sys.argv[2], cases)


if __name__ == "__main__":
    main()
