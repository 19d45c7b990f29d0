#!/usr/bin/env python3
"""The fixed-point Lab conversions of the strip decoder and coder, for their tests.
  tfx_lab_model.py to-rgb LAB.tif OURS.ppm KIND [Lmin Lmax amin amax bmin bmax]
  tfx_lab_model.py to-lab SRC.ppm OURS.ppm KIND [Lmin Lmax amin amax bmin bmax]
KIND 1 CIELab, 2 ICCLab, 3 ITULab (the ranges default to T.42's). to-rgb: OURS is our RGB of
the file's Lab samples; to-lab: OURS holds our Lab samples of SRC's RGB pixels.
Prints "model N": pixels differing from the model (the integer arithmetic written out
plainly), then "deltae MAX P99 N": the largest and the 99th percentile CIE76 difference
over N colours between the source and our result, with lcms2 (transicc) as the judge of
sRGB. Lab is relative to the D65 white, so lcms2 is asked for XYZ by absolute intent with
no observer adaptation (-t3 -d0) rather than for its own Lab, which is relative to D50
after a Bradford adaptation (that alone puts the exact formulas 11 units away)."""
import math
import subprocess
import sys

import numpy as np

WHITE = np.array([0.9505, 1.0, 1.089])


def lround(x):
    return int(math.copysign(math.floor(abs(x) + 0.5), x))


def tdiv(a, b):  # C++ integer division truncates
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


mode, src_file, ours_file, kind = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
r = [float(v) for v in sys.argv[5:11]] if len(sys.argv) > 5 else [0, 100, -21760 / 255, 21590 / 255, -19200 / 255, 31800 / 255]


def comp(v, c):
    """A sample's L*, a* or b*."""
    if kind in (1, 2) and c == 0:
        return v * 100.0 / 255
    if kind == 1:
        return float(v - 256 if v > 127 else v)
    if kind == 2:
        return float(v - 128)
    lo, hi = r[2 * c], r[2 * c + 1]
    return lo + v * (hi - lo) / 255


def codes():
    """(lo, scale, min, max) of each sample: (value - lo) x scale, clamped."""
    if kind == 1:
        return [(0, 2.56, 0, 255), (0, 1, -128, 127), (0, 1, -128, 127)]
    if kind == 2:
        return [(0, 2.56, 0, 255), (-128, 256 / 255, 0, 255), (-128, 256 / 255, 0, 255)]
    return [(r[2 * c], 256 / (r[2 * c + 1] - r[2 * c]), 0, 255) for c in range(3)]


def read_ppm(name):
    raw = open(name, "rb").read()
    fields, pos = [], 0
    while len(fields) < 4:
        while raw[pos:pos + 1].isspace():
            pos += 1
        end = pos
        while not raw[end:end + 1].isspace():
            end += 1
        fields.append(raw[pos:end])
        pos = end
    w, h = int(fields[1]), int(fields[2])
    return np.frombuffer(raw[pos + 1:], np.uint8).reshape(h, w, 3)


def lcms(args, rows):
    text = "".join(" ".join("%.4f" % v for v in row) + "\n" for row in rows)
    res = subprocess.run(["transicc"] + args + ["-n"], input=text, capture_output=True, text=True, check=True)
    vals = [list(map(float, line.split())) for line in res.stdout.splitlines()
            if line.strip() and line.strip()[0] in "-0123456789"]
    return np.array(vals)


def lab_of_xyz(xyz):
    t = xyz / WHITE
    f = np.where(t > (6 / 29) ** 3, np.cbrt(t), t / (3 * (6 / 29) ** 2) + 4 / 29)
    return np.stack([116 * f[:, 1] - 16, 500 * (f[:, 0] - f[:, 1]), 200 * (f[:, 1] - f[:, 2])], 1)


def lab_by_lcms(rgb):
    """lcms2's D65 Lab of sRGB pixels."""
    return lab_of_xyz(lcms(["-i*sRGB", "-o*XYZ", "-t3", "-d0"], rgb.astype(float)) / 100)


def report(model, ours, source_lab, result_lab, inside):
    print("model", int(np.count_nonzero(np.any(ours.reshape(-1, 3) != model.reshape(-1, 3), axis=1))))
    d = np.sqrt(np.sum((source_lab[inside] - result_lab[inside]) ** 2, axis=1))
    print("deltae %.3f %.3f %d" % (float(np.max(d)), float(np.percentile(d, 99)), int(np.count_nonzero(inside))))


def to_rgb():
    import tifffile
    samples = tifffile.imread(src_file).astype(np.uint8).reshape(-1, 3)
    tab = [[lround(comp(v, c) * 16384) for v in range(256)] for c in range(3)]
    finv = []
    for i in range(1025):
        v = i / 1023.0
        finv.append(lround((v ** 3 if v > 6 / 29 else 3 * (6 / 29) ** 2 * (v - 4 / 29)) * 16384))
    transfer = []
    for i in range(1024):
        v = i / 1023.0
        s = 12.92 * v if v <= 0.0031308 else 1.055 * v ** (1 / 2.4) - 0.055
        transfer.append(int(min(max(math.floor(s * 256), 0), 255)))
    fidx = lambda f: min(max((f * 1023 + 8192) >> 14, 0), 1024)
    out = lambda s: transfer[min(max((s * 1023 + (1 << 22)) >> 23, 0), 1023)]
    model = np.zeros_like(samples)
    for k, (l, a, b) in enumerate(samples.astype(int)):
        fy = tdiv(tab[0][l] + 16 * 16384, 116)
        fx = fy + tdiv(tab[1][a], 500)
        fz = fy - tdiv(tab[2][b], 200)
        X, Y, Z = finv[fidx(fx)], finv[fidx(fy)], finv[fidx(fz)]
        model[k] = (out(1577 * X - 787 * Y - 278 * Z), out(-471 * X + 960 * Y + 23 * Z),
                    out(27 * X - 104 * Y + 589 * Z))
    ours = read_ppm(ours_file).reshape(-1, 3)
    source_lab = np.array([[comp(int(v), c) for c, v in enumerate(s)] for s in samples])
    # The colours sRGB holds, by lcms2: the source's XYZ back to sRGB lands inside.
    fy = (source_lab[:, 0] + 16) / 116
    fs = np.stack([fy + source_lab[:, 1] / 500, fy, fy - source_lab[:, 2] / 200], 1)
    xyz = np.where(fs > 6 / 29, fs ** 3, 3 * (6 / 29) ** 2 * (fs - 4 / 29)) * WHITE
    theirs = lcms(["-i*XYZ", "-o*sRGB", "-t3", "-d0"], xyz * 100)
    inside = np.all((theirs > 0.5) & (theirs < 254.5), axis=1)
    report(model, ours, source_lab, lab_by_lcms(ours), inside)


def to_lab():
    source = read_ppm(src_file).reshape(-1, 3)
    linear = [lround((c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4) * 4096)
              for c in (i / 255 for i in range(256))]
    ftab = []
    for i in range(4097):
        t = i / 4095
        ftab.append(lround((t ** (1 / 3) if t > (6 / 29) ** 3 else t / (3 * (6 / 29) ** 2) + 4 / 29) * 16384))
    rows = [(7108, 6164, 3111), (3483, 11717, 1182), (290, 1793, 14300)]
    cs = codes()
    gains = [lround(per * 8 * c[1]) for per, c in zip((116, 500, 200), cs)]
    offsets = [lround(((-16 if k == 0 else 0) - cs[k][0]) * cs[k][1] * 131072) for k in range(3)]
    model = np.zeros_like(source)
    for k, px in enumerate(source):
        lin = [linear[int(v)] for v in px]
        fx, fy, fz = (ftab[min(max((m[0] * lin[0] + m[1] * lin[1] + m[2] * lin[2] + 8192) >> 14, 0), 4096)]
                      for m in rows)
        for c, term in enumerate((fy, fx - fy, fy - fz)):
            v = min(max((gains[c] * term + offsets[c]) >> 17, cs[c][2]), cs[c][3])
            model[k, c] = v & 255
    ours = read_ppm(ours_file).reshape(-1, 3)
    result_lab = np.array([[comp(int(v), c) for c, v in enumerate(s)] for s in ours])
    source_lab = lab_by_lcms(source)
    # Colours past an encoding's range (T.42's a* stops at 85) are clamped by design.
    lo = np.array([(c[2] / c[1]) + c[0] for c in cs])
    hi = np.array([(c[3] + 1) / c[1] + c[0] for c in cs])
    inside = np.all((source_lab >= lo) & (source_lab <= hi), axis=1)
    report(model, ours, source_lab, result_lab, inside)


to_rgb() if mode == "to-rgb" else to_lab()
