#!/usr/bin/env python3
"""NumPy model of the colour difference: per pixel d_k = (a_k - b_k) * s_k, dE the square
root of their squares' sum (checked against skimage.color.deltaE_cie76 on the scaled
differences), summed in line order as the operation sums; the report texts it prints on
the standard error and output streams, the histogram of trunc(dE + 0.5) up to the bin of
the largest difference, differences past the last bin (2047) counted in it.

Usage: de_model.py CASEFILE

Each case gives width, lines, photometry (engine colour code, both images), scale ("" for
none); blocks "a" and "b" hold the rows ([line][part][pixel] bytes, three parts), "err" and
"out" the texts.
"""
import os
import sys

import numpy as np
from skimage.color import deltaE_cie76

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402

CIELAB, RGB = 4, 2


def model(a, b, photometry, scale):
    s = np.array(scale if scale else [100.0 / 255.0 if photometry in (4, 5) else 1.0, 1.0, 1.0])
    d = (a.astype(np.float64) - b.astype(np.float64)) * s[None, :, None]   # [line][part][pixel]
    e2 = (d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1]) + d[:, 2] * d[:, 2]
    e = np.sqrt(e2).ravel()
    judge = deltaE_cie76(np.moveaxis(d, 1, -1), np.zeros(d.shape[0:1] + d.shape[2:] + (3,)))
    assert np.allclose(judge.ravel(), e, rtol=1e-12, atol=1e-12)
    n = e.size
    total, squares = np.cumsum(e)[-1], np.cumsum(e2.ravel())[-1]
    average = total / n
    deviation = np.sqrt(max(0.0, squares / n - average * average))
    top = e.max()
    bins = np.minimum(np.trunc(e + 0.5), 2047).astype(int)
    hist = np.bincount(bins, minlength=2048)
    err = "\n\nAverage Delta E: %f\nStdDev  Delta E: %f\nMaximum Delta E: %f\nPixel Count:     %d\n" % (
        average, deviation, top, n)
    last = min(int(np.trunc(top + 0.5)), 2047)
    out = "".join("%d %d\n" % (k, hist[k]) for k in range(last + 1))
    return err, out


def case(name, a, b, photometry=RGB, scale=()):
    lines, _, width = a.shape
    c = opcases.Case(name=name, width=width, lines=lines, photometry=photometry, scale=list(scale))
    c.data["a"] = a.astype(np.uint8).tobytes()
    c.data["b"] = b.astype(np.uint8).tobytes()
    err, out = model(a, b, photometry, list(scale))
    c.data["err"] = err.encode()
    c.data["out"] = out.encode()
    return c


def main():
    rng = np.random.default_rng(210)
    made = []
    a = rng.integers(0, 256, size=(9, 3, 14))
    made.append(case("identical", a, a.copy()))
    lab = rng.integers(20, 200, size=(8, 3, 11))
    shifted = lab.copy()
    shifted[:, 0, :] += 10
    made.append(case("CIELAB 10 apart in L", lab, shifted, CIELAB))
    made.append(case("CIELAB 10 apart, scale 1 1 1", lab, shifted, CIELAB, [1, 1, 1]))
    b = np.clip(a + rng.integers(-12, 13, size=a.shape), 0, 255)
    made.append(case("RGB noise", a, b))
    made.append(case("RGB noise, scaled", a, b, RGB, [0.5, 2, 1.25]))
    far = np.zeros((3, 3, 5), int)
    far[:, :, 2:] = 255
    made.append(case("past the last bin", far, np.zeros_like(far), RGB, [10, 10, 10]))
    opcases.write(sys.argv[1], made)


if __name__ == "__main__":
    main()
