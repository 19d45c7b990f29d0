#!/usr/bin/env python3
"""Independent NumPy model of the precise converter's conversion paths, for cspath_test.cpp.

Usage: cspath_model.py OUTFILE

Each case is a source and destination space at their depths and a line of source codes
(reals, planes one after another); "out" is what the path must make of them, before any
rounding or limiting: the destination's codes as reals. The colour model's tables (named
matrices, white points, non-linearities, encodings) are typed in here from the colour
model's definition, not read from the engine. Curves are 4096-point tables of the
non-linearity, extrapolated along their end segments, as the path builds them; hues without
chroma are NaN (any value will do).

Fields: name, src, dst (keywords), srcbits, dstbits, pixels, inplanes, outplanes, expert (1
where the destination is a device space); blocks "in" and "out" of little-endian doubles.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'support'))
import opcases  # noqa: E402

rng = np.random.default_rng(8150)
EPS = 0.008856
D50 = np.array([0.9642, 1.0, 0.8249])
D65 = np.array([0.9504, 1.0, 1.0889])

M = {
    'QRGB': [[2.9438, -1.4608, -0.4568], [-1.095, 2.0257, 0.036], [0.0779, -0.2724, 1.4518]],
    'YES': [[0, 1, 0], [2.0194, -1.7433, -0.2464], [0.4233, 0.2774, -0.8311]],
    'SRGB': [[3.241, -1.5374, -0.4986], [-0.9692, 1.876, 0.0416], [0.0556, -0.204, 1.057]],
    'ROMM': [[1.346, -0.2556, -0.0511], [-0.5446, 1.5082, 0.0205], [0, 0, 1.2123]],
    'HWRGB': [[1.649145, -0.412286, -0.215565], [-0.852922, 1.748307, 0.089805], [0.04515, -0.011288, 1.173177]],
    'LMS': [[0.8951, 0.2664, -0.1614], [-0.7502, 1.7135, 0.0367], [0.0389, -0.0685, 1.0296]],
    'I': np.eye(3),
}
M = {k: np.array(v, dtype=float) for k, v in M.items()}
YCC_TO_RGB = np.array([[1, 0, 1.4021], [1, -0.3456, -0.7145], [1, 1.771, 0]])
RGB_TO_YCC = np.array([[0.2989, 0.5866, 0.1145], [-0.1688, -0.3312, 0.5], [0.5, -0.4184, -0.0816]])
SWAP = np.array([[0, 0, 1], [0, 1, 0], [1, 0, 0.0]])
XYZ_TO_RLAB = np.array([[0, 1, 0], [4.3, -4.3, 0], [0, 1.7, -1.7]])
KODAK = (0.64, 0.33, 0.3, 0.6, 0.15, 0.06)

# gamma, offset, gain, k, L0, slope
LINEAR = (1, 0, 1, 1, 0, 0)
SRGB_NL = (2.4, 0.055, 1, 1.055, 0.0031308, 12.9232)
DEVICE_NL = (1.8, 0.05, 1, 1.05, 0.01794, 3.48294)
ROMM_NL = (1.8, 0.031248, 1, 1.031248, 0.00795, 4.91085)
RLAB_NL = (2.3, 0, 100, 100, 0, 0)  # print/avg: sigma 2.3 as the gamma

# keyword: parts, from-XYZ matrix, white, non-linearity
SPACES = {
    'rgbLinear': (3, 'QRGB', D50, LINEAR),
    'sRGB': (3, 'SRGB', D65, SRGB_NL),
    'grayLinear': (1, 'I', D50, LINEAR),
    'sLum': (1, 'SRGB', D65, SRGB_NL),
    'cielab': (3, None, D50, None),
    'yesLinear': (3, 'YES', D50, LINEAR),
    'YCbCr': (3, 'SRGB', D65, LINEAR),
    'cmykLinear': (4, 'QRGB', D50, LINEAR),
    'cmyLinear': (3, 'QRGB', D50, LINEAR),
    'iccxyz': (3, 'I', D50, LINEAR),
    'klinear': (1, 'I', D50, LINEAR),
    'GenGRAY': (1, 'SRGB', D65, DEVICE_NL),
    'DeviceGray': (1, 'SRGB', D65, DEVICE_NL),
    'xyz': (3, 'I', D50, LINEAR),
    'ROMMRGB': (3, 'ROMM', D50, ROMM_NL),
    'hwRGB': (3, 'HWRGB', D50, LINEAR),
    'GenRGB': (3, 'GEN', D65, DEVICE_NL),
    'BGR': (3, 'QRGB', D50, LINEAR),
    'sBGR': (3, 'SRGB', D65, SRGB_NL),
    'yhs': (3, 'YES', D50, LINEAR),
    'PhotoYCC': (3, 'SRGB', D65, None),
    'PhotometricYCbCr': (3, 'SRGB', D65, None),
    'hsv': (3, 'SRGB', D65, SRGB_NL),
    'lms': (3, 'LMS', D50, LINEAR),  # the "unknown" white, D50's values
    'xyY': (3, 'I', D50, LINEAR),
    'faxlab': (3, None, D50, None),
    'itul': (1, None, D50, None),
    'cielch': (3, None, D50, None),
    'cieluv': (3, None, D50, None),
    'RLAB': (3, 'RLAB', D50, RLAB_NL),
    # The named QRGB matrix of DeviceRGB is D50's; it takes GenRGB's, of its own white.
    'DeviceRGB': (3, 'SRGB', D65, DEVICE_NL),
    'DeviceCMY': (3, 'QRGB', D50, LINEAR),
    'DeviceCMYK': (4, 'QRGB', D50, LINEAR),
    # GenRGB as the path is built from the colour model's defaults alone (its named XYZ to
    # sRGB matrix); the operation settles it from its primaries instead ('GenRGB' above).
    'GenRGB defaults': (3, 'SRGB', D65, DEVICE_NL),
}
DEVICE = ('DeviceRGB', 'DeviceCMY', 'DeviceCMYK')
KEYWORD = {'GenRGB defaults': 'GenRGB'}
# Spaces whose white is the source's when they are the destination.
WHITE_GIVEN = ('cielab', 'cieluv', 'xyz', 'cielch')


def sp(x, e):
    return np.sign(x) * np.abs(x) ** e


def prim_matrix(prim, white):
    xr, yr, xg, yg, xb, yb = prim
    C = np.array([[xr, xg, xb], [yr, yg, yb], [1 - xr - yr, 1 - xg - yg, 1 - xb - yb]])
    return C * (np.linalg.inv(C) @ white)[None, :]


def rlab_matrix(white, D=1.0, Ln=200.0):
    Mr = np.array([[0.3897, 0.689, -0.0787], [-0.2298, 1.1834, 0.0464], [0, 0, 1]])
    R = np.array([[1.9569, -1.1882, 0.2313], [0.3612, 0.6388, 0], [0, 0, 1]])
    lmsn = Mr @ white
    c = Ln ** (1 / 3)
    a = []
    for v in lmsn:
        l = 3 * v / lmsn.sum()
        p = (1 + c + l) / (1 + c + 1 / l)
        a.append((p + D * (1 - p)) / v)
    return R @ np.diag(a) @ Mr


def from_matrix(space, white):
    name = SPACES[space][1]
    if name == 'GEN':
        return np.linalg.inv(prim_matrix(KODAK, white))
    if name == 'RLAB':
        return rlab_matrix(white)
    return M[name]


def decode_fn(nl):
    g, a, c, k, l0, s = nl
    return lambda v: np.where(v > s * l0, sp((v + a) / k, g), v / s if s else 0 * v)


def encode_fn(nl):
    g, a, c, k, l0, s = nl
    return lambda v: np.where(v > l0, sp(v, 1 / g) * k - a, v * s)


def table(f, lo=0.0, hi=1.0):
    """A 4096-point curve of f on lo … hi, extrapolated along its end segments."""
    xs = np.linspace(lo, hi, 4096)
    xs[-1] = hi
    return points(xs, f(xs))


def points(xs, ys):
    def run(v):
        v = np.asarray(v, dtype=float)
        out = np.interp(v, xs, ys)
        lo_slope = (ys[1] - ys[0]) / (xs[1] - xs[0])
        hi_slope = (ys[-1] - ys[-2]) / (xs[-1] - xs[-2])
        out = np.where(v < xs[0], ys[0] + (v - xs[0]) * lo_slope, out)
        return np.where(v > xs[-1], ys[-1] + (v - xs[-1]) * hi_slope, out)
    return run


# Set while a pair's decode and encode curves meet once the matrices between them merge into
# the identity: the reduction joins the two tables into one, the encode table sampled at the
# decode table's points.
FUSED = {}


def decode(v, nl, hi=1.0):
    if FUSED:
        xs = np.linspace(0, hi, 4096)
        xs[-1] = hi
        ys = table(encode_fn(FUSED['dst']))(decode_fn(nl)(xs))
        if np.all(np.abs(ys - xs) < 0.001):
            return v  # an identity table, removed
        return points(xs, ys)(v)
    return table(decode_fn(nl), 0.0, hi)(v)


def encode(v, nl):
    if FUSED:
        return v
    return table(encode_fn(nl))(v)


CURVED_RGB = ('sRGB', 'sBGR', 'ROMMRGB', 'hsv', 'RLAB', 'DeviceRGB', 'GenRGB defaults')


def fuses(src, dst, vk):
    """Whether the reduced path joins src's decode curve and dst's encode curve."""
    if src not in CURVED_RGB or dst not in CURVED_RGB:
        return False
    mid = from_matrix(dst, SPACES[dst][2]) @ vk @ np.linalg.inv(from_matrix(src, SPACES[src][2]))
    return bool(np.all(np.abs(mid - np.eye(3)) < 1e-6))


DEVICE_SCALE = (1, 2, 3, 6, 10, 13, 15, 18, 19, 21, 22, 23, 100, 103, 105, 106, 107, 108, 111)
CODE = {'grayLinear': 1, 'rgbLinear': 2, 'yesLinear': 3, 'cielab': 4, 'cieluv': 5, 'cmykLinear': 6, 'xyz': 7,
        'yhs': 8, 'PhotoYCC': 9, 'BGR': 10, 'sBGR': 13, 'YCbCr': 15, 'faxlab': 16, 'itul': 17, 'ROMMRGB': 19,
        'klinear': 21, 'sLum': 22, 'hwRGB': 100, 'cielch': 102, 'cmyLinear': 103, 'GenRGB': 105, 'GenGRAY': 108, 'DeviceGray': 23,
        'hsv': 109, 'RLAB': 110, 'sRGB': 111, 'xyY': 112, 'iccxyz': 113, 'lms': 114, 'PhotometricYCbCr': 115,
        'DeviceRGB': 18, 'DeviceCMY': 106, 'DeviceCMYK': 107, 'GenRGB defaults': 105}


def encoding(space, bits):
    """scale and offset per part: a code c stands for (c + offset) / scale (the colour model's tables)."""
    code = CODE[space]
    n_parts = SPACES[space][0]
    m = 2.0 ** bits - 1 if bits < 32 else 1.0
    n = 2.0 ** bits if bits < 32 else 0.0
    mo = m if bits < 32 else 0.0
    scale = {
        4: (0.01, 1 / 255, 1 / 255), 104: (0.01, 1 / 255, 1 / 255), 110: (0.01, 1 / 255, 1 / 255),
        5: (0.01, 0.0035714285714285713, 0.004545454545454545), 7: (1, 1, 1), 112: (1, 1, 1), 114: (1, 1, 1),
        8: (1, 0.002777777777777778, 1), 9: (0.7132667617689016, 0.43686274509803924, 0.5319215686274509),
        16: (0.01, 0.0058823529411764705, 0.005), 17: (0.01,), 102: (0.01, 0.0055248618784530384, 0.002777777777777778),
        109: (0.002777777777777778, 1, 1), 115: (1, 0.5639898039215686, 0.7127749019607843),
    }
    if code == 113:
        sc = np.full(3, 32769.13845692285)
    elif code in scale:
        sc = m * np.array(scale[code], dtype=float)
    else:
        sc = np.ones(n_parts)
    offset = {3: (0, -n / 2, -n / 2), 4: (0, -n / 2, -n / 2), 15: (0, -n / 2, -n / 2), 110: (0, -n / 2, -n / 2),
              16: (0, -n / 2, -n * 0.375), 5: (0, mo * -0.35714285714285715, mo * -0.5909090909090908),
              9: (0, mo * -0.611764705882353, mo * -0.5372549019607843),
              115: (0, mo * -0.5019450980392156, mo * -0.5017333333333334)}
    off = np.array(offset.get(code, (0,) * n_parts), dtype=float)
    if code in DEVICE_SCALE and bits < 32:
        sc = np.full(n_parts, m)
    return sc, off


def lab_f(t):
    return np.where(t > EPS, sp(t, 1 / 3), 7.787 * t + 16 / 116)


def lab_to_xyz(L, a, b, white):
    yr = np.where(L > 7.9996, sp((L + 16) / 116, 3), L / 903.3)
    fy = np.where(yr > EPS, sp(yr, 1 / 3), 7.787 * yr + 16 / 116)
    c0 = EPS ** (1 / 3)
    fx, fz = fy + 0.002 * a, fy - 0.005 * b
    xr = np.where(fx > c0, sp(fx, 3), (fx - 16 / 116) / 7.787)
    zr = np.where(fz > c0, sp(fz, 3), (fz - 16 / 116) / 7.787)
    return np.array([white[0] * xr, white[1] * yr, white[2] * zr])


def xyz_to_lab(xyz, white):
    xr, yr, zr = xyz[0] / white[0], xyz[1] / white[1], xyz[2] / white[2]
    L = np.where(yr > EPS, 116 * lab_f(yr) - 16, 903.3 * yr)
    return np.array([L, 500 * (lab_f(xr) - lab_f(yr)), 200 * (lab_f(yr) - lab_f(zr))])


KAPPA = 903.2963


def uv_n(white):
    d = white[0] + 15 * white[1] + 3 * white[2]
    return 4 * white[0] / d, 9 * white[1] / d


def luv_to_xyz(L, u, v, white):
    un, vn = uv_n(white)
    with np.errstate(divide='ignore', invalid='ignore'):
        up = u / (13 * L) + un
        vp = v / (13 * L) + vn
        Y = np.where(L > KAPPA * EPS, white[1] * sp((L + 16) / 116, 3), white[1] * L / KAPPA)
        X = 9 * Y * up / (4 * vp)
        Z = Y * (3 / vp - 5) - X / 3
    ok = L > 0
    return np.array([np.where(ok, X, 0), np.where(ok, Y, 0), np.where(ok, Z, 0)])


def xyz_to_luv(xyz, white):
    X, Y, Z = np.maximum(xyz, 0)
    un, vn = uv_n(white)
    zero = (Y == 0) | (X + Y + Z == 0)
    with np.errstate(divide='ignore', invalid='ignore'):
        w = 1 / (X + 15 * Y + 3 * Z)
        yr = Y / white[1]
        L = np.where(yr > EPS, 116 * sp(yr, 1 / 3) - 16, KAPPA * yr)
        u = 13 * L * (4 * X * w - un)
        v = 13 * L * (9 * Y * w - vn)
    return np.array([np.where(zero, 0, L), np.where(zero, 0, u), np.where(zero, 0, v)])


def hsv_to_rgb(H, S, V):
    h = np.mod(H / 60, 6)
    i = np.trunc(h)
    f = h - i
    p, q, t = V * (1 - S), V * (1 - S * f), V * (1 - S * (1 - f))
    sectors = [(V, t, p), (q, V, p), (p, V, t), (p, q, V), (t, p, V), (V, p, q)]
    out = np.zeros((3,) + np.shape(H))
    for k, rgb in enumerate(sectors):
        for c in range(3):
            out[c] = np.where(i == k, rgb[c], out[c])
    return out


def rgb_to_hsv(R, G, B):
    V = np.maximum(np.maximum(R, G), B)
    m = np.minimum(np.minimum(R, G), B)
    with np.errstate(divide='ignore', invalid='ignore'):
        S = np.where(V != 0, (V - m) / V, 0)
        d = V - m
        H = np.where(R == V, (G - B) / d, np.where(G == V, 2 + (B - R) / d, 4 + (R - G) / d)) * 60
    H = np.where((V == 0) | (S == 0), 0, H)
    H = np.where(H < 0, H + 360, H)
    H = np.where(H > 360, H - 360, H)
    return np.array([H, S, V])


def ycc_decode(v):
    return np.where(v > 0.081, ((np.abs(v) + 0.099) / 1.099) ** (1 / 0.45),
                    np.where(v < -0.081, -((np.abs(v) + 0.099) / 1.099) ** (1 / 0.45), v / 4.5))


def ycc_encode(v):
    return np.where(v > 0.018, 1.099 * np.abs(v) ** 0.45 - 0.099,
                    np.where(v < -0.018, 0.099 - 1.099 * np.abs(v) ** 0.45, 4.5 * v))


def unsettled_hue(h, chroma):
    """NaN (not compared) where a hue rests on rounding: no chroma, or on the cut at 0 and 360."""
    return np.where((np.abs(chroma) < 1e-4) | (np.minimum(h, 360 - h) < 1e-3), np.nan, h)


def to_xyz(space, codes, bits):
    parts, mname, white, nl = SPACES[space]
    scale, off = encoding(space, bits)
    if space in ('grayLinear', 'klinear'):
        y = codes[0] / scale[0]
        if space == 'klinear':
            y = 1 - y
        return np.array([0.9642 * y, y, 0.8249 * y])
    if space in ('sLum', 'GenGRAY', 'DeviceGray'):
        y = decode(codes[0] / scale[0], nl)
        return np.array([0.9504 * y, y, 1.0889 * y])  # the neutral of their D65
    if space == 'itul':
        L = codes[0] / scale[0]
        return lab_to_xyz(L, 0 * L, 0 * L, white)
    if space == 'cmykLinear':
        cmy = np.array([(codes[3] + codes[c]) / scale[0] for c in range(3)])
        rgb = 1 - cmy
        return np.linalg.inv(M[mname]) @ rgb
    v = (codes + off[:, None]) / scale[:, None]
    if space in ('cielab', 'faxlab'):
        return lab_to_xyz(v[0], v[1], v[2], white)
    if space == 'cielch':
        th = v[2] * np.pi / 180
        return lab_to_xyz(v[0], v[1] * np.cos(th), v[1] * np.sin(th), white)
    if space == 'cieluv':
        return luv_to_xyz(v[0], v[1], v[2], white)
    if space == 'xyY':
        x, y, Y = v
        with np.errstate(divide='ignore', invalid='ignore'):
            r = np.where(y != 0, Y / y, 0)
        return np.array([r * x, Y, r * (1 - x - y)])
    to = np.linalg.inv(from_matrix(space, white))
    if space == 'yhs':
        th = v[1] * np.pi / 180
        return to @ np.array([v[0], v[2] * np.cos(th), v[2] * np.sin(th)])
    if space in ('PhotoYCC', 'PhotometricYCbCr'):
        return to @ ycc_decode(YCC_TO_RGB @ v)
    if space == 'YCbCr':
        return to @ (YCC_TO_RGB @ v)
    if space == 'RLAB':
        return to @ decode(np.linalg.inv(XYZ_TO_RLAB) @ v, nl, 100.0)
    if space == 'DeviceCMYK':
        c, m, y, k = v
        cmy = np.array([1 - (1 - k) * (1 - c), 1 - (1 - k) * (1 - m), 1 - (1 - k) * (1 - y)])
        return to @ (1 - cmy)  # no curve on this chain
    if space in ('BGR', 'sBGR'):
        v = SWAP @ v
    if space == 'hsv':
        v = hsv_to_rgb(*v)
    if space in ('cmyLinear', 'DeviceCMY'):
        v = 1 - v
    return to @ decode(v, nl)


def from_xyz(space, xyz, bits, white):
    parts, mname, _, nl = SPACES[space]
    scale, off = encoding(space, bits)
    if space in ('grayLinear', 'sLum', 'klinear', 'GenGRAY', 'DeviceGray'):
        y = 1 - xyz[1] if space == 'klinear' else xyz[1]
        return np.array([encode(y, nl) * scale[0]])
    if space == 'itul':
        yr = xyz[1] / white[1]
        return np.array([scale[0] * np.where(yr > EPS, 116 * sp(yr, 1 / 3) - 16, 903.3 * yr)])
    if space in ('cielab', 'faxlab', 'cielch', 'cieluv', 'xyY'):
        if space == 'cieluv':
            v = xyz_to_luv(xyz, white)
        elif space == 'xyY':
            s = xyz.sum(axis=0)
            with np.errstate(divide='ignore', invalid='ignore'):
                v = np.array([np.where(s != 0, xyz[0] / s, 0), np.where(s != 0, xyz[1] / s, 0), xyz[1]])
        else:
            v = xyz_to_lab(xyz, white)
        if space == 'cielch':
            h = np.degrees(np.arctan2(v[2], v[1]))
            C = np.hypot(v[1], v[2])
            v = np.array([v[0], C, unsettled_hue(np.where(h < 0, h + 360, h), C)])
        return v * scale[:, None] - off[:, None]
    v = from_matrix(space, white) @ xyz
    if space == 'yhs':
        h = np.arctan2(v[2], v[1])
        S = np.hypot(v[1], v[2])
        v = np.array([v[0], unsettled_hue(np.where(h < 0, h + 2 * np.pi, h) * 57.29577951308232, S), S])
        return v * scale[:, None]
    if space in ('PhotoYCC', 'PhotometricYCbCr'):
        v = RGB_TO_YCC @ ycc_encode(v)
        return v * scale[:, None] - off[:, None]
    if space == 'YCbCr':
        v = RGB_TO_YCC @ v
        return v * scale[:, None] - off[:, None]
    v = encode(v, nl)
    if space == 'RLAB':
        v = XYZ_TO_RLAB @ v
    if space in ('BGR', 'sBGR'):
        v = SWAP @ v
    if space == 'hsv':
        v = rgb_to_hsv(*v)
        v[0] = unsettled_hue(v[0], v[1] * v[2])
    if space in ('cmyLinear', 'cmykLinear', 'DeviceCMY', 'DeviceCMYK'):
        v = 1 - v
    if space == 'DeviceCMYK':
        k = v.min(axis=0)  # undercolor 1; the ink left beside the black is stretched to full
        with np.errstate(divide='ignore', invalid='ignore'):
            g = scale[0] / (1 - k)
            return np.array([np.where(k < 1, g * (v[c] - k), 0) for c in range(3)] + [scale[0] * k])
    if space == 'cmykLinear':
        k = v.min(axis=0)
        return np.array([scale[0] * (v[0] - k), scale[0] * (v[1] - k), scale[0] * (v[2] - k), scale[0] * k])
    return v * scale[:, None] - off[:, None]


def von_kries(ws, wd):
    if np.all(np.abs(ws - wd) < 0.001):
        return np.eye(3)
    T = M['LMS']
    return np.linalg.inv(T) @ np.diag((T @ wd) / (T @ ws)) @ T


def dest_white(dst, src_white):
    return src_white if dst in WHITE_GIVEN else SPACES[dst][2]


def white_codes(space, bits):
    """The space's white as codes (the colour model's white colours)."""
    top = 2.0 ** bits - 1 if bits < 32 else 1.0
    w = {'cielab': (1, 0.5, 0.5), 'RLAB': (1, 0.5, 0.5), 'faxlab': (1, 0.5, 0.375), 'cielch': (1, 0, 0),
         'yesLinear': (1, 0.5, 0.5), 'YCbCr': (1, 0.5, 0.5), 'PhotometricYCbCr': (1, 0.5, 0.5),
         'PhotoYCC': (0.713, 0.611, 0.536), 'yhs': (1, 0, 0), 'hsv': (0, 0, 1), 'xyY': (0.3457, 0.3585, 1),
         'xyz': (0.9642, 1, 0.8249), 'cmykLinear': (0, 0, 0, 0), 'cmyLinear': (0, 0, 0), 'klinear': (0,),
         'DeviceCMY': (0, 0, 0), 'DeviceCMYK': (0, 0, 0, 0)}
    v = np.array(w.get(space, (1,) * SPACES[space][0]), dtype=float) * top
    if bits < 32:
        v = np.round(v)
    if space in ('yesLinear', 'YCbCr', 'cielab', 'RLAB', 'PhotometricYCbCr', 'faxlab') and bits == 32:
        v[1:] -= {'faxlab': (0.5, 0.375)}.get(space, (0.5, 0.5))  # float chroma is centred on 0
    return v


def device_pair(src, dst, codes, src_bits, dst_bits):
    """The pairs of device spaces, which bypass XYZ (no curves; undercolor 1)."""
    ss = encoding(src, src_bits)[0][:, None]
    ds = encoding(dst, dst_bits)[0][0]

    def cmy_to_cmyk(cmy):
        k = cmy.min(axis=0)
        return ds * np.vstack([cmy - k, k])

    def cmyk_to_cmy(c):
        return (c[3] + c[:3]) / ss[0]

    pairs = {
        ('DeviceRGB', 'DeviceCMY'): lambda c: (1 - c / ss) * ds,
        ('DeviceCMY', 'DeviceRGB'): lambda c: (1 - c / ss) * ds,
        ('DeviceRGB', 'DeviceCMYK'): lambda c: cmy_to_cmyk(1 - c / ss),
        ('DeviceCMYK', 'DeviceRGB'): lambda c: (1 - cmyk_to_cmy(c)) * ds,
        ('DeviceCMY', 'DeviceCMYK'): lambda c: cmy_to_cmyk(c / ss),
        ('DeviceCMYK', 'DeviceCMY'): lambda c: cmyk_to_cmy(c) * ds,
    }
    return codes.copy() if src == dst else pairs[src, dst](codes)


def convert(src, dst, codes, src_bits, dst_bits):
    """The path's result for codes of src: the destination's codes as reals."""
    if src in DEVICE and dst in DEVICE:
        return device_pair(src, dst, codes, src_bits, dst_bits)
    sw = SPACES[src][2]
    dw = dest_white(dst, sw)
    vk = von_kries(sw, dw)
    FUSED.clear()
    if fuses(src, dst, vk):
        FUSED['dst'] = SPACES[dst][3]
    try:
        return from_xyz(dst, vk @ to_xyz(src, codes, src_bits), dst_bits, dw)
    finally:
        FUSED.clear()


def codes_for(space, bits, n):
    parts = SPACES[space][0]
    top = 2.0 ** bits - 1 if bits < 32 else 1.0
    c = rng.uniform(0, top, (parts, n))
    if bits < 32:
        c = np.round(c)
    if bits == 32 and space in ('yesLinear', 'YCbCr', 'cielab', 'RLAB', 'faxlab', 'PhotometricYCbCr'):
        c[1:] -= 0.5  # float chroma is centred on 0
    c[:, 0] = 0
    c[:, 1] = white_codes(space, bits)
    if space == 'cmykLinear':
        c[3] = np.minimum(c[3], top - c[:3].max(axis=0))  # no more black than room for it
    return c


def main():
    cases = []
    spaces = [k for k in SPACES if k != 'GenRGB']
    for src in spaces:
        for dst in spaces:
            for bits in (8, 16, 32):
                if 'iccxyz' in (src, dst) and bits == 8:
                    continue  # its scale holds 16-bit codes
                n = 33
                inp = codes_for(src, bits, n)
                out = convert(src, dst, inp, bits, bits)
                s, d = KEYWORD.get(src, src), KEYWORD.get(dst, dst)
                c = opcases.Case(name=f'{s} to {d} at {bits} bits', src=s, dst=d, srcbits=bits, dstbits=bits,
                                 pixels=n, inplanes=inp.shape[0], outplanes=out.shape[0],
                                 expert=int(dst in DEVICE))
                c.data = {'in': inp.astype('<f8').tobytes(), 'out': out.astype('<f8').tobytes()}
                cases.append(c)
    opcases.write(sys.argv[1], cases)


if __name__ == '__main__':
    main()
