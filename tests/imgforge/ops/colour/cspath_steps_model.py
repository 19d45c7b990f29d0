#!/usr/bin/env python3
"""Independent NumPy model of the conversion path's steps, for cspath_steps_test.cpp.

Usage: cspath_steps_model.py OUTFILE

Writes a case file (tests/support/opcases.py), one case a step over one line of reals.
Fields:

  name          the case
  step          the step's trace name ("XYZ2xyY" for the step that has none)
  kind          the step kind handed to it
  pixels        n
  inplanes, outplanes
  matrix        rows of numbers, row by row ("mrows" rows, square)
  scale, offset, direction    the encoding record (direction 1 forward, 2 inverse)
  white         X,Y,Z of the white point
  sigma0, undercolor
  tx, ty        the transfer table's points
and the blocks "in" and "out": little-endian doubles, plane by plane.

HSV is judged by colorsys, CIELUV and LCh by scikit-image (away from the toes, whose
constants differ from scikit-image's); the rest is typed from the formulas.
"""
import colorsys
import os
import sys

import numpy as np
import skimage.color.colorconv as skc

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'support'))
import opcases  # noqa: E402

rng = np.random.default_rng(8151)
EPS = 0.008856
D50 = (0.9642, 1.0, 0.8249)
D65 = (0.9504, 1.0, 1.0889)
cases = []


def num(v):
    return str(v) if isinstance(v, int) else repr(float(v))


def add(name, step, inp, out, kind=0, **fields):
    inp = np.asarray(inp, dtype='<f8')
    out = np.asarray(out, dtype='<f8')
    c = opcases.Case(name=name, step=step, kind=kind, pixels=inp.shape[1],
                     inplanes=inp.shape[0], outplanes=out.shape[0])
    for k, v in fields.items():
        c[k] = [num(x) for x in np.ravel(v)] if isinstance(v, (list, tuple, np.ndarray)) else num(v)
    if 'matrix' in fields:
        c['mrows'] = int(round(len(np.ravel(fields['matrix'])) ** 0.5))
    c.data = {'in': inp.tobytes(), 'out': out.tobytes()}
    cases.append(c)


def sp(x, e):
    return np.sign(x) * np.abs(x) ** e


# ---- linear steps ----
m = rng.uniform(-2, 2, (3, 3))
x = rng.uniform(-1, 2, (3, 37))
add('mult3x3', '__pathMult3x3', x, m @ x, matrix=m)
dg = np.diag([0.5, 255.0, -3.0])
add('diagonal 3x3', '__pathMultDiagonal3x3', x, dg @ x, matrix=dg)
dg4 = np.diag([2.0, 3.0, 4.0, 65535.0])
x4 = rng.uniform(0, 1, (4, 9))
add('diagonal 4x4 runs the fourth plane', '__pathMultDiagonal3x3', x4, dg4 @ x4, matrix=dg4)
g = rng.uniform(0, 255, (1, 11))
add('mult1x3 inverse', '__pathMult1x3', g, g / 255.0, kind=13, scale=[255.0], offset=[0.0], direction=2)
add('mult1x3 forward', '__pathMult1x3', g / 255.0, g / 255.0 * 65535.0, kind=14, scale=[65535.0], offset=[0.0], direction=1)
off = np.array([-16.0, 128.0, 127.5])
add('offsets added (inverse)', '__pathVectAddSub', x, x + off[:, None], kind=8, scale=[1, 1, 1], offset=off, direction=2)
add('offsets subtracted (forward)', '__pathVectAddSub', x, x - off[:, None], kind=8, scale=[1, 1, 1], offset=off, direction=1)
add('complement', '__pathSubVect', x, 1 - x, kind=10)

# ---- transfer table ----
tx = np.linspace(0, 1, 17)
ty = tx ** 0.45 * 0.9 + 0.05   # lifts 0 to 0.05


def pwl(v):
    d = np.clip(np.searchsorted(tx, v, side='right') - 1, 0, len(tx) - 2)
    return ty[d] + (ty[d + 1] - ty[d]) * (v - tx[d]) / (tx[d + 1] - tx[d])


t = rng.uniform(-0.1, 1.1, (3, 13))
t[:, 4:7] = 0.5  # a run
add('transfer table with extrapolation', '__pathMapTRC', t, pwl(t), kind=1, tx=tx, ty=ty)
z = np.zeros((3, 6))
z[0, 4:] = 0.25
z[2, 5] = 0.0
add('leading zeros take the table value of 0', '__pathMapTRC', z, pwl(z), kind=1, tx=tx, ty=ty)

# ---- grey ----
g = rng.uniform(0, 255, (1, 10))
y = g / 255.0
add('grey to XYZ (D50)', '__pathGRAY2XYZ', g, [0.9642 * y[0], y[0], 0.8249 * y[0]], kind=13, scale=[255.0], offset=[0.0], direction=2)
add('klinear to XYZ', '__pathGRAY2XYZ', g, [0.9642 * (1 - y[0]), 1 - y[0], 0.8249 * (1 - y[0])], kind=14, scale=[255.0], offset=[0.0], direction=2)
add('sLum to XYZ (D65)', '__pathGRAY2XYZ', y, [0.9504 * y[0], y[0], 1.0889 * y[0]], kind=15, scale=[255.0], offset=[0.0], direction=2)
xyz = rng.uniform(0, 1, (3, 10))
add('XYZ to grey', '__pathXYZ2GRAY', xyz, xyz[1:2], kind=13)
add('XYZ to klinear', '__pathXYZ2GRAY', xyz, 1 - xyz[1:2], kind=14)

# ---- polar forms ----
yes = rng.uniform(-1, 1, (3, 24))
yes[1:, 0] = 0  # atan2(0, 0)
yes[1, 1], yes[2, 1] = -0.5, 0.0  # hue 180
yes[1, 2], yes[2, 2] = 0.3, -1e-300  # just below 0 wraps to just below 360
h = np.degrees(np.arctan2(yes[2], yes[1]))
h = np.where(h < 0, h + 360, h)
yhs = np.array([yes[0], h, np.hypot(yes[1], yes[2])])
add('YES to YHS', '__pathYES2YHS', yes, yhs, kind=6)
add('YHS to YES', '__pathYHS2YES', yhs, [yhs[0], yhs[2] * np.cos(np.radians(yhs[1])), yhs[2] * np.sin(np.radians(yhs[1]))], kind=6)

rgb = rng.uniform(0, 1, (3, 40))
rgb[:, 0] = 0                  # black
rgb[:, 1] = 0.4                # grey
rgb[:, 2] = [1, 0.2, 1]        # red and blue tie: the red rule wins
rgb[:, 3] = [0.1, 0.9, 0.9]    # green and blue tie: the green rule wins
rgb[:, 4] = [1, 0, 0.5]        # magenta side: negative hue lifted by 360
hsv = np.array([colorsys.rgb_to_hsv(*p) for p in rgb.T]).T
hsv[0] *= 360
add('RGB to HSV (colorsys)', '__pathRGB2HSV', rgb, hsv, kind=6)
add('HSV to RGB (colorsys)', '__pathHSV2RGB', hsv, np.array([colorsys.hsv_to_rgb(a / 360, b, c) for a, b, c in hsv.T]).T, kind=6)
edge = np.array([[0, 360, 360, 720, -60, 123.0, 250.0],
                 [0.7, 0.7, 0.0, 0.5, 0.5, 0.0, 0.0],
                 [0.6, 0.6, 0.3, 0.8, 0.8, 0.9, 0.2]])
ref = np.array([colorsys.hsv_to_rgb((a / 360) % 1.0, b, c) for a, b, c in edge.T]).T
add('HSV 360 is 0, wraps, and S 0 is grey in every sector', '__pathHSV2RGB', edge, ref, kind=6)
lab = np.stack([rng.uniform(0, 100, 30), rng.uniform(-120, 120, 30), rng.uniform(-120, 120, 30)])
lab[1:, 0] = 0
lch = skc.lab2lch(lab.T).T.copy()
lch[2] = np.degrees(lch[2])
add('Lab to LCh (scikit-image)', '__pathCart2Polar', lab, lch, kind=9)
back = lch.copy()
back[2] = np.radians(back[2])
add('LCh to Lab (scikit-image)', '__pathPolar2Cart', lch, skc.lch2lab(back.T).T, kind=9)

# ---- chromaticity ----
xyy = np.stack([rng.uniform(0.1, 0.6, 9), rng.uniform(0.1, 0.6, 9), rng.uniform(0, 1, 9)])
xyy[1, 0] = 0  # y 0 gives X = Z = 0
with np.errstate(divide='ignore', invalid='ignore'):
    X = np.where(xyy[1] != 0, xyy[2] / xyy[1] * xyy[0], 0)
    Z = np.where(xyy[1] != 0, xyy[2] / xyy[1] * (1 - xyy[0] - xyy[1]), 0)
add('xyY to XYZ', '__pathxyY2XYZ', xyy, [X, xyy[2], Z], kind=5)
xyz = rng.uniform(0, 1, (3, 9))
xyz[:, 0] = 0
s = xyz.sum(axis=0)
with np.errstate(divide='ignore', invalid='ignore'):
    add('XYZ to xyY', 'XYZ2xyY', xyz, [np.where(s != 0, xyz[0] / s, 0), np.where(s != 0, xyz[1] / s, 0), xyz[1]], kind=5)


# ---- CIELAB, typed from the formulas ----
def lab_f(t):
    return np.where(t > EPS, sp(t, 1 / 3), 7.787 * t + 16 / 116)


def xyz2lab(xyz, w):
    xr, yr, zr = xyz[0] / w[0], xyz[1] / w[1], xyz[2] / w[2]
    L = np.where(yr > EPS, 116 * lab_f(yr) - 16, 903.3 * yr)
    return np.array([L, 500 * (lab_f(xr) - lab_f(yr)), 200 * (lab_f(yr) - lab_f(zr))])


def lab2xyz(lab, w):
    L, a, b = lab
    yr = np.where(L > 7.9996, sp((L + 16) / 116, 3), L / 903.3)
    fy = np.where(yr > EPS, sp(yr, 1 / 3), 7.787 * yr + 16 / 116)
    fx, fz = fy + 0.002 * a, fy - 0.005 * b
    c0 = EPS ** (1 / 3)
    xr = np.where(fx > c0, sp(fx, 3), (fx - 16 / 116) / 7.787)
    zr = np.where(fz > c0, sp(fz, 3), (fz - 16 / 116) / 7.787)
    return np.array([w[0] * xr, w[1] * yr, w[2] * zr])


xyz = rng.uniform(0, 1.1, (3, 30))
xyz[:, 0] = D65
xyz[:, 1] = 0
xyz[:, 2] = [0.001, 0.002, 0.003]  # the linear toe
add('XYZ to Lab: white is (100, 0, 0), black (0, 0, 0)', '__pathXYZ2LAB', xyz, xyz2lab(xyz, D65), kind=16, white=D65)
lab = np.stack([rng.uniform(0, 100, 30), rng.uniform(-100, 100, 30), rng.uniform(-100, 100, 30)])
lab[:, 0] = [8, 0, 0]
lab[:, 1] = [7.9996, 0, 0]
lab[:, 2] = [7.99961, 10, -10]
lab[:, 3] = [3, 60, -60]  # fx and fz through the linear branch
add('Lab to XYZ: L 8 cube, L 7.9996 linear', '__pathLAB2XYZ', lab, lab2xyz(lab, D50), kind=16, white=D50)
lv = np.array([[0, 5, 7.9996, 8, 50, 100]]) * 2.55
add('L* to a neutral grey', '__pathL2XYZ', lv, lab2xyz(np.array([lv[0] / 2.55, 0 * lv[0], 0 * lv[0]]), D50), kind=16, white=D50, sigma0=2.55)
yv = rng.uniform(0, 1, (3, 12))
yv[1, 0] = 0.004
yr = yv[1] / D50[1]
add('XYZ to L*', '__pathXYZ2L', yv, [2.55 * np.where(yr > EPS, 116 * sp(yr, 1 / 3) - 16, 903.3 * yr)], kind=16, white=D50, sigma0=2.55)


# ---- CIELUV: scikit-image away from the toe, the typed form at the edges ----
def with_white(w):
    skc.illuminants['ENGINE'] = {'2': tuple(w)}
    return 'ENGINE'


xyz = rng.uniform(0.05, 1, (3, 30))
add('XYZ to Luv (scikit-image)', '__pathXYZ2Luv', xyz, skc.xyz2luv(xyz.T, illuminant=with_white(D65)).T, kind=7, white=D65)
luv = skc.xyz2luv(rng.uniform(0.05, 1, (30, 3)), illuminant=with_white(D50)).T
add('Luv to XYZ (scikit-image)', '__pathLuv2XYZ', luv, skc.luv2xyz(luv.T, illuminant=with_white(D50)).T, kind=7, white=D50)


def xyz2luv_typed(xyz, w):
    X, Y, Z = np.maximum(xyz, 0)
    d = w[0] + 15 * w[1] + 3 * w[2]
    un, vn = 4 * w[0] / d, 9 * w[1] / d
    out = np.zeros_like(xyz)
    for i in range(xyz.shape[1]):
        if Y[i] == 0 or X[i] + Y[i] + Z[i] == 0:
            continue
        k = 1 / (X[i] + 15 * Y[i] + 3 * Z[i])
        yr = Y[i] / w[1]
        L = 116 * yr ** (1 / 3) - 16 if yr > EPS else 903.2963 * yr
        out[:, i] = [L, 13 * L * (4 * X[i] * k - un), 13 * L * (9 * Y[i] * k - vn)]
    return out


def luv2xyz_typed(luv, w):
    d = w[0] + 15 * w[1] + 3 * w[2]
    un, vn = 4 * w[0] / d, 9 * w[1] / d
    out = np.zeros_like(luv)
    for i in range(luv.shape[1]):
        L, u, v = luv[:, i]
        if L <= 0:
            continue
        up, vp = u / (13 * L) + un, v / (13 * L) + vn
        Y = w[1] * ((L + 16) / 116) ** 3 if L > 903.2963 * EPS else w[1] * L / 903.2963
        X = 9 * Y * up / (4 * vp)
        out[:, i] = [X, Y, Y * (3 / vp - 5) - X / 3]
    return out


e = np.array([[-0.2, 0.3, 0, 0.002, 0.5, -0.1], [0.5, 0.0, 0, 0.004, 0.5, 0.2], [0.4, 0.2, 0, 0.003, -0.3, 0.1]])
add("XYZ to Luv: negative X is 0, Y 0 is black, the toe", '__pathXYZ2Luv', e, xyz2luv_typed(e, D65), kind=7, white=D65)
e = np.array([[0, -5, 3, 7.9, 50], [10, 1, 2, -20, 30], [10, 1, 3, 5, -40]])
add('Luv to XYZ: L at or below 0 is black, the toe', '__pathLuv2XYZ', e, luv2xyz_typed(e, D50), kind=7, white=D50)

# ---- YCC transfer ----
v = np.concatenate([rng.uniform(-1, 1, 24), [0.018, -0.018, 0.0181, 0.081, -0.081, 0.0811]]).reshape(3, 10)
enc = np.where(v > 0.018, 1.099 * np.abs(v) ** 0.45 - 0.099, np.where(v < -0.018, 0.099 - 1.099 * np.abs(v) ** 0.45, 4.5 * v))
add('to YCC transfer', '__pathXYZ2YCC', v, enc, kind=12)
with np.errstate(invalid="ignore"):
    dec = np.where(v > 0.081, ((v + 0.099) / 1.099) ** (1 / 0.45),
                   np.where(v < -0.081, -((np.abs(v) + 0.099) / 1.099) ** (1 / 0.45), v / 4.5))
add('from YCC transfer', '__pathYCC2XYZ', v, dec, kind=12)

# ---- CMY and CMYK ----
cmy = rng.uniform(0, 1, (3, 12))
cmy[:, 0] = 1
cmy[:, 1] = [0.2, 0.7, 0.9]
for u in (1.0, 0.5):
    k = u * cmy.min(axis=0)
    add(f'CMY to CMYK, undercolor {u}', '__pathCMY2CMYK', cmy, [255 * (cmy[0] - k), 255 * (cmy[1] - k), 255 * (cmy[2] - k), 255 * k], kind=11, sigma0=255, undercolor=u)
    g = np.where(k < 1, 255 / np.where(k < 1, 1 - k, 1), 0)
    add(f'device CMY to CMYK, undercolor {u}: full black, then the next pixel from its own input', '__pathDeviceCMY2CMYK', cmy,
        [g * (cmy[0] - k), g * (cmy[1] - k), g * (cmy[2] - k), 255 * k], kind=11, sigma0=255, undercolor=u)
cmyk = rng.uniform(0, 255, (4, 10))
add('CMYK to CMY', '__pathCMYK2CMY', cmyk, [(0.7 * cmyk[3] + cmyk[c]) / 255 for c in range(3)], kind=11, sigma0=255, undercolor=0.7)
cmyk = rng.uniform(0, 1, (4, 10))
add('device CMYK to CMY', '__pathDeviceCMYK2CMY', cmyk, [1 - (1 - cmyk[3]) * (1 - cmyk[c]) for c in range(3)], kind=11)

opcases.write(sys.argv[1], cases)
