#!/usr/bin/env python3
"""The Lab to RGB fixed-point model of the strip decoder, for its tests.
  tfx_lab_model.py LAB.tif OURS.ppm KIND [Lmin Lmax amin amax bmin bmax]
KIND 1 CIELab, 2 ICCLab, 3 ITULab. Prints "model N" (pixels differing from the model; the
model is the decoder's integer arithmetic, written out plainly), then "deltae MAX": the
largest CIE76 difference, in lcms2's Lab (transicc), between our RGB and lcms2's RGB of the
file's own Lab values, over the colours sRGB holds (and how many)."""
import math
import subprocess
import sys

import numpy as np
import tifffile


def lround(x):
    return int(math.copysign(math.floor(abs(x) + 0.5), x))


def tdiv(a, b):  # C++ integer division truncates
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


lab_file, ours_file, kind = sys.argv[1], sys.argv[2], int(sys.argv[3])
r = [float(v) for v in sys.argv[4:10]] if len(sys.argv) > 4 else [0, 100, -21760 / 255, 21590 / 255, -19200 / 255, 31800 / 255]
samples = tifffile.imread(lab_file).astype(np.uint8)
h, w, _ = samples.shape

def comp(v, c):
    if kind in (1, 2) and c == 0:
        return v * 100.0 / 255
    if kind == 1:
        return float(v - 256 if v > 127 else v)
    if kind == 2:
        return float(v - 128)
    lo, hi = r[2 * c], r[2 * c + 1]
    return lo + v * (hi - lo) / 255

tab = [[lround(comp(v, c) * 16384) for v in range(256)] for c in range(3)]
finv = []
for i in range(1025):
    v = i / 1023.0
    x = v ** 3 if v > 6 / 29 else 3 * (6 / 29) ** 2 * (v - 4 / 29)
    finv.append(lround(x * 16384))
transfer = []
for i in range(1024):
    v = i / 1023.0
    s = 12.92 * v if v <= 0.0031308 else 1.055 * v ** (1 / 2.4) - 0.055
    transfer.append(int(min(max(math.floor(s * 256), 0), 255)))
fidx = lambda f: min(max((f * 1023 + 8192) >> 14, 0), 1024)
out = lambda s: transfer[min(max((s * 1023 + (1 << 22)) >> 23, 0), 1023)]

model = np.zeros_like(samples)
for y in range(h):
    for x in range(w):
        l, a, b = (int(v) for v in samples[y, x])
        fy = tdiv(tab[0][l] + 16 * 16384, 116)
        fx = fy + tdiv(tab[1][a], 500)
        fz = fy - tdiv(tab[2][b], 200)
        X, Y, Z = finv[fidx(fx)], finv[fidx(fy)], finv[fidx(fz)]
        model[y, x] = (out(1577 * X - 787 * Y - 278 * Z), out(-471 * X + 960 * Y + 23 * Z),
                       out(27 * X - 104 * Y + 589 * Z))

raw = open(ours_file, "rb").read()
head_end = 0
for _ in range(3):
    head_end = raw.index(b"\n", head_end) + 1
ours = np.frombuffer(raw[head_end:], np.uint8).reshape(h, w, 3)
print("model", int(np.count_nonzero(np.any(ours != model, axis=2))))

def lcms(args, rows):
    text = "".join(" ".join("%.4f" % v for v in row) + "\n" for row in rows)
    res = subprocess.run(["transicc"] + args + ["-n"], input=text, capture_output=True, text=True, check=True)
    vals = [list(map(float, line.split())) for line in res.stdout.splitlines()
            if line.strip() and line.strip()[0] in "-0123456789"]
    return np.array(vals)

lab = [[comp(int(v), c) for c, v in enumerate(samples[y, x])] for y in range(h) for x in range(w)]
theirs = lcms(["-i*Lab", "-o*sRGB"], lab)
# Out of gamut the two clip differently; only colours sRGB holds are compared.
inside = np.all((theirs > 0.5) & (theirs < 254.5), axis=1)
theirs = np.clip(np.round(theirs), 0, 255)
a = lcms(["-i*sRGB", "-o*Lab"], ours.reshape(-1, 3).astype(float)[inside])
b = lcms(["-i*sRGB", "-o*Lab"], theirs[inside])
print("deltae %.3f" % float(np.max(np.sqrt(np.sum((a - b) ** 2, axis=1)))), int(np.count_nonzero(inside)))
