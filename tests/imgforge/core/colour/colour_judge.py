#!/usr/bin/env python3
"""Independent NumPy judge of the engine's colour code, for the colour tests.

Usage: colour_judge.py KIND FILE.json

The test writes what the engine computed (with its inputs) to FILE.json; the judge works
the same values out from the rules typed in here and exits 1, printing every disagreement,
unless they agree. KIND names the family: matrix, lookup, science, datamap.
"""
import json
import sys

import numpy as np

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def close(a, b, tol, what):
    a = np.asarray(a, float)
    b = np.asarray(b, float)
    if a.shape != b.shape:
        failures.append(f"{what}: shape {a.shape} != {b.shape}")
        return
    err = np.max(np.abs(a - b)) if a.size else 0.0
    if not err <= tol:
        failures.append(f"{what}: max error {err:.3g} > {tol:.3g}\n ours {a}\n model {b}")


# ---- matrices -------------------------------------------------------------------------

def lu_model(a):
    """Crout LU with implicit partial pivoting; the last of equal candidates wins."""
    a = a.copy()
    n = len(a)
    scale = 1.0 / np.max(np.abs(a), axis=1)
    perm = []
    for j in range(n):
        for i in range(j):
            a[i, j] -= a[i, :i] @ a[:i, j]
        big, imax = 0.0, j
        for i in range(j, n):
            a[i, j] -= a[i, :j] @ a[:j, j]
            if scale[i] * abs(a[i, j]) >= big:
                big, imax = scale[i] * abs(a[i, j]), i
        if imax != j:
            a[[imax, j]] = a[[j, imax]]
            scale[imax] = scale[j]
        perm.append(imax)
        if j != n - 1:
            a[j + 1:, j] /= a[j, j]
    return a, perm


def judge_matrix(d):
    for c in d["cases"]:
        a = np.array(c["a"], float)
        b = np.array(c["b"], float)
        n = c["n"]
        close(c["ab"], a @ b, 1e-12 * n, f"{n}x{n} product")
        close(c["inv"], np.linalg.inv(a), 1e-12, f"{n}x{n} inverse")
        det = np.linalg.det(a)
        close(c["det"], det, 1e-12 * max(1.0, abs(det)), f"{n}x{n} determinant")
        lu = np.array(c["lu"])
        perm = c["perm"]
        model_lu, model_perm = lu_model(a)
        check(perm == model_perm, f"{n}x{n} pivots {perm} != model {model_perm}")
        close(lu, model_lu, 1e-12, f"{n}x{n} LU against the model")
        L = np.tril(lu, -1) + np.eye(n)
        U = np.triu(lu)
        pa = a.copy()
        for j, p in enumerate(perm):
            pa[[j, p]] = pa[[p, j]]
        close(L @ U, pa, 1e-12, f"{n}x{n} P A = L U")


def judge_lookup(d):
    for c in d["cases"]:
        m = np.array(c["coef"], float).reshape(c["rows"], c["columns"])
        x = np.array(c["in"], float).reshape(c["columns"], c["pixels"])
        ours = np.array(c["out"], float).reshape(c["rows"], c["pixels"])
        y = m @ x
        what = f"lookup {c['rows']}x{c['columns']} at {c['width']} bits"
        if c["width"] == 32:
            close(ours, y, 1e-3 * max(1.0, np.max(np.abs(y))), what)
        else:
            top = 255 if c["width"] == 8 else 65535
            model = np.where(y > top, top, np.where(y < 0, 0, np.floor(y + 0.5)))
            close(ours, model, 0, what)


# ---- white points, primaries, adaptation ------------------------------------------------

WHITE = [  # name, x, y, X, Y, Z; the index is the illuminant code
    ("D50", 0.3457, 0.3585, 0.9642, 1.0, 0.8249), ("D55", 0.3324, 0.3474, 0.9568, 1.0, 0.9214),
    ("D65", 0.3127, 0.329, 0.9504, 1.0, 1.0889), ("D75", 0.299, 0.3149, 0.9496, 1.0, 1.2261),
    ("9300", 0.2848, 0.2932, 0.97135061391542, 1.0, 1.43929058663029),
    ("A", 0.4476, 0.4074, 1.0985, 1.0, 0.3558), ("C", 0.3101, 0.3162, 0.9807, 1.0, 1.1823),
    ("F2", 0.3721, 0.3751, 0.992, 1.0, 0.674), ("F7", 0.3129, 0.3292, 0.9505, 1.0, 1.0872),
    ("F11", 0.3805, 0.3769, 1.0096, 1.0, 0.6437), ("E", 0.3333, 0.3333, 1.0, 1.0, 1.0),
    ("unknown", 0.3457, 0.3585, 0.9642, 1.0, 0.8249)]
PRIM = [(0.63, 0.34, 0.31, 0.595, 0.155, 0.07), (0.6869, 0.3363, 0.2, 0.8, 0.1169, 0.0123),
        (0.64, 0.33, 0.3, 0.6, 0.15, 0.06), (0.63, 0.34, 0.31, 0.595, 0.155, 0.07),
        (0.67, 0.33, 0.21, 0.71, 0.14, 0.08), (0, 0, 0, 0, 0, 0),
        (0.7347, 0.2653, 0.1596, 0.8404, 0.0366, 0.0001)]
LMS = np.array([[0.8951, 0.2664, -0.1614], [-0.7502, 1.7135, 0.0367], [0.0389, -0.0685, 1.0296]])
NAMED = {
    "QENG_3x3_IDENTITY": np.eye(3),
    "QENG_3x3_XYZ_TO_QRGB": [[2.9438, -1.4608, -0.4568], [-1.095, 2.0257, 0.036], [0.0779, -0.2724, 1.4518]],
    "QENG_3x3_XYZ_TO_YES": [[0, 1, 0], [2.0194, -1.7433, -0.2464], [0.4233, 0.2774, -0.8311]],
    "QENG_3x3_XYZ_TO_CIELAB": [[0, 1, 0], [4.310344827586207, -4.310344827586207, 0],
                               [0, 1.7241379310344829, -1.7241379310344829]],
    "QENG_3x3_XYZ_TO_SRGB": [[3.241, -1.5374, -0.4986], [-0.9692, 1.876, 0.0416], [0.0556, -0.204, 1.057]],
    "QENG_3x3_XYZ_TO_ROMM": [[1.346, -0.2556, -0.0511], [-0.5446, 1.5082, 0.0205], [0, 0, 1.2123]],
    "QENG_3x3_XYZ_TO_HWRGB": [[1.649145, -0.412286, -0.215565], [-0.852922, 1.748307, 0.089805],
                              [0.04515, -0.011288, 1.173177]],
    "QENG_3x3_XYZ_TO_LMS": LMS,
}
NAMED_BY_CODE = {1: "QENG_3x3_IDENTITY", 2: "QENG_3x3_XYZ_TO_QRGB", 3: "QENG_3x3_XYZ_TO_YES",
                 4: "QENG_3x3_XYZ_TO_CIELAB", 9: "QENG_3x3_XYZ_TO_SRGB", 19: "QENG_3x3_XYZ_TO_ROMM",
                 100: "QENG_3x3_XYZ_TO_HWRGB", 114: "QENG_3x3_XYZ_TO_LMS"}
RLAB_D = [1.0, 0.5, 0.5, 0.0]
RLAB_LN = [200, 100, 100, 75]


def xyz_of(w):
    return np.array(WHITE[w][3:6])


def prim_matrix(p, w):
    xr, yr, xg, yg, xb, yb = PRIM[p]
    c = np.array([[xr, xg, xb], [yr, yg, yb], [1 - xr - yr, 1 - xg - yg, 1 - xb - yb]])
    if abs(np.linalg.det(c)) < 1e-12:
        return None
    return c * np.linalg.solve(c, xyz_of(w))


def von_kries(a, b):
    wa, wb = xyz_of(a), xyz_of(b)
    if (a == b and a != 11) or np.all(np.abs(wa - wb) < 0.001):
        return np.eye(3)
    ls, ld = LMS @ wa, LMS @ wb
    return np.linalg.inv(LMS) @ np.diag(np.where(ls != 0, ld / ls, 0)) @ LMS


def rlab(row, w):
    m = np.array([[0.3897, 0.689, -0.0787], [-0.2298, 1.1834, 0.0464], [0, 0, 1]])
    r = np.array([[1.9569, -1.1882, 0.2313], [0.3612, 0.6388, 0], [0, 0, 1]])
    d, ln = RLAB_D[row // 3], RLAB_LN[row // 3]
    lms = m @ xyz_of(w)
    l = 3 * lms / lms.sum()
    c = ln ** (1 / 3)
    p = (1 + c + l) / (1 + c + 1 / l)
    return r @ np.diag((p + d * (1 - p)) / lms) @ m


def judge_whitepoint(d):
    for c in d["prim"]:
        model = prim_matrix(c["p"], c["w"])
        what = f"primaries {c['p']} under white {c['w']}"
        if model is None:
            check(c["m"] == [], what + ": expected no matrix")
        else:
            close(c["m"], model, 1e-9, what)
            close(np.array(c["m"]) @ np.ones(3), xyz_of(c["w"]), 1e-9, what + " maps white")
    for c in d["vonkries"]:
        close(c["m"], von_kries(c["a"], c["b"]), 1e-9, f"von Kries {c['a']} to {c['b']}")
    for c in d["rlab"]:
        close(c["m"], rlab(c["row"], c["w"]), 1e-9, f"RLab row {c['row']} white {c['w']}")
    for c in d["named"]:
        name = NAMED_BY_CODE.get(c["code"])
        if name is None:
            check(c["rf"] == 2 and c["rt"] == 2 and c["desc"] == "", f"code {c['code']} has no matrix")
            close(c["from"], np.eye(3), 0, f"code {c['code']} identity")
            continue
        check(c["rf"] == 1 and c["rt"] == 1 and c["desc"] == name, f"code {c['code']}: {c['desc']}")
        close(c["from"], NAMED[name], 0, name)
        close(c["to"], np.linalg.inv(np.array(NAMED[name], float)), 1e-9, "inverse of " + name)
    for c in d["xy"]:
        x, y = c["in"]
        code = 11
        for i, w in enumerate(WHITE):
            X, Y, Z = w[3:6]
            if abs(X / (X + Y + Z) - x) < 0.001 and abs(Y / (X + Y + Z) - y) < 0.001:
                code = i
                break
        check(c["code"] == code, f"xy {c['in']}: code {c['code']} != {code}")
        if code == 11:
            X, Z = (x / y, 1 / y - 1 - x / y) if y != 0 else (0, 0)
            close(c["out"], [x, y, X, 1, Z], 1e-12, f"xy {c['in']}")
        else:
            close(c["out"], WHITE[code][1:6], 0, f"xy {c['in']}")
    for c in d["xyz"]:
        v = np.array(c["in"])
        code = 11
        for i, w in enumerate(WHITE):
            if np.all(np.abs(np.array(w[3:6]) - v) < 0.001):
                code = i
                break
        check(c["code"] == code, f"XYZ {c['in']}: code {c['code']} != {code}")
        if code == 11:
            close(c["out"], [v[0] / v.sum(), v[1] / v.sum(), *v], 1e-12, f"XYZ {c['in']}")
    for c in d["primxy"]:
        v = np.array(c["in"])
        code = 5
        for i, p in enumerate(PRIM):
            if np.all(np.abs(np.array(p) - v) < 0.001):
                code = i
                break
        check(c["code"] == code, f"primaries {c['in']}: code {c['code']} != {code}")
        close(c["out"], PRIM[code] if code != 5 else v, 0, f"primaries {c['in']}")


# ---- encodings, non-linearity, white and black ------------------------------------------

CHANNELS = {1: 1, 6: 4, 14: -1, 17: 1, 21: 1, 22: 1, 23: 1, 107: 4, 108: 1, 11: 1}
SCALE = {  # factors of m(b) per channel; "c" marks constants
    (4, 104, 110): (0.01, 0.00392156862745098, 0.00392156862745098),
    (5,): (0.01, 0.0035714285714285713, 0.004545454545454545),
    (7, 112, 114): (1, 1, 1), (8,): (1, 0.002777777777777778, 1),
    (9,): (0.7132667617689016, 0.43686274509803924, 0.5319215686274509),
    (16, 20): (0.01, 0.0058823529411764705, 0.005), (17,): (0.01,),
    (101, 102): (0.01, 0.0055248618784530384, 0.002777777777777778),
    (109,): (0.002777777777777778, 1, 1), (115,): (1, 0.5639898039215686, 0.7127749019607843),
}
NONLIN = {  # gamma, offset, top, top+offset, threshold, slope, a, b
    "linear": (1, 0, 1, 1, 0, 0, 0, 0), "cielab": (3, 16, 100, 116, 0.008856, 903.2963, 500, 200),
    "srgb": (2.4, 0.055, 1, 1.055, 0.0031308, 12.9232, 0, 0),
    "video": (2.2222222222222223, 0.099, 1, 1.099, 0.0179, 4.5138, 0, 0),
    "device": (1.8, 0.05, 1, 1.05, 0.01794, 3.48294, 0, 0),
    "romm": (1.8, 0.031248, 1, 1.031248, 0.00795, 4.91085, 0, 0),
    "rlab": (1, 0, 100, 100, 0, 0, 430, 170)}
NONLIN_CODES = {"cielab": (4, 16, 102, 104), "srgb": (13, 22, 109, 111), "video": (9, 115),
                "device": (18, 23, 105, 108), "romm": (19,), "rlab": (110,)}
LINEAR_NAMED = set(range(0, 4)) | set(range(5, 9)) | {10, 11, 12, 14, 15, 17, 20, 21, 100, 101,
                                                      103, 106, 107, 112, 113, 114}
COLOURS = {  # code: white, black
    1: ((1,), (0,)), 2: ((1, 1, 1), (0, 0, 0)), 3: ((1, .5, .5), (0, .5, .5)),
    4: ((1, .5, .5), (0, .5, .5)), 6: ((0, 0, 0, 0), (0, 0, 0, 1)), 7: ((.964, 1, .823), (0, 0, 0)),
    8: ((1, 0, 0), (0, 0, 0)), 9: ((.713, .611, .536), (0, .611, .536)), 10: ((1, 1, 1), (0, 0, 0)),
    13: ((1, 1, 1), (0, 0, 0)), 15: ((1, .5, .5), (0, .5, .5)), 16: ((1, .5, .375), (0, .5, .375)),
    17: ((1,), (0,)), 18: ((1, 1, 1), (0, 0, 0)), 19: ((1, 1, 1), (0, 0, 0)), 21: ((0,), (1,)),
    22: ((1,), (0,)), 23: ((1,), (0,)), 100: ((1, 1, 1), (0, 0, 0)), 102: ((1, 0, 0), (0, 0, 0)),
    103: ((0, 0, 0), (1, 1, 1)), 104: ((1, .5, .5), (0, .5, .5)), 105: ((1, 1, 1), (0, 0, 0)),
    106: ((0, 0, 0), (1, 1, 1)), 107: ((0, 0, 0, 0), (0, 0, 0, 1)), 108: ((1,), (0,)),
    109: ((0, 0, 1), (0, 0, 0)), 110: ((1, .5, .5), (0, .5, .5)), 111: ((1, 1, 1), (0, 0, 0)),
    112: ((0, 1, 1), (0, 1, 0)), 113: ((0, 1, 0), (0, 0, 0)), 114: ((1, 1, 1), (0, 0, 0)),
    115: ((1, .5, .5), (0, .5, .5))}
NAMED_CODES = set(range(0, 24)) | {100} | set(range(101, 117))


def channels(code):
    if code in CHANNELS:
        return CHANNELS[code]
    return 3


def scale_model(code, bits, n):
    m = 1.0 if bits >= 32 else 2.0 ** bits - 1
    if code == 113:
        return [32769.13845692285] * n
    for codes, f in SCALE.items():
        if code in codes:
            return [m * f[i] if i < len(f) else 1 for i in range(n)]
    return [1.0] * n


def offset_model(code, bits, n):
    big = bits >= 32
    nn = 0.0 if big else 2.0 ** bits
    m = 0.0 if big else 2.0 ** bits - 1
    o = {3: (0, -nn / 2, -nn / 2), 4: (0, -nn / 2, -nn / 2), 15: (0, -nn / 2, -nn / 2),
         104: (0, -nn / 2, -nn / 2), 110: (0, -nn / 2, -nn / 2), 16: (0, -nn / 2, -nn * 0.375),
         5: (0, m * -0.35714285714285715, m * -0.5909090909090908),
         9: (0, m * -0.611764705882353, m * -0.5372549019607843),
         115: (0, m * -0.5019450980392156, m * -0.5017333333333334)}.get(code, (0, 0, 0))
    return [o[i] if i < 3 else 0 for i in range(n)]


def y2l(x, p):
    g, o, top, t, h, s = p[:6]
    sign, x = (-1 if x < 0 else 1), abs(x)
    return sign * (t * x ** (1 / g) - o if x > h else x * s)


def l2y(y, p):
    g, o, top, t, h, s = p[:6]
    sign, y = (-1 if y < 0 else 1), abs(y)
    if y > h * s:
        return sign * ((y + o) / t) ** g
    return sign * (y / s if s else 0.0)


def judge_encoding(d):
    for c in d["encoding"]:
        code, bits = c["code"], c["bits"]
        n = channels(code)
        what = f"space {code} at {bits} bits"
        if code in (11, 12):
            check(c["rs"] == 0 and c["ro"] == 0, what + ": palettes have no encoding")
        elif n != len(c["scale"]):
            check(c["rs"] == -1 and c["ro"] == -1, what + ": channel count")
        else:
            check(c["rs"] == 1 and c["ro"] == 1, what + f": results {c['rs']} {c['ro']}")
            close(c["scale"], scale_model(code, bits, n), 1e-9, what + " scale")
            close(c["offset"], offset_model(code, bits, n), 1e-9, what + " offset")
    for c in d["nonlin"]:
        code = c["code"]
        name = next((k for k, v in NONLIN_CODES.items() if code in v), "linear")
        p = NONLIN[name]
        close(c["set"], p, 0, f"space {code} set {name}")
        check(c["r"] == (1 if name != "linear" or code in LINEAR_NAMED else 2), f"space {code} result")
        close(c["y2l"], [y2l(x, p) for x in c["x"]], 1e-12, f"space {code} linear to non-linear")
        close(c["l2y"], [l2y(x, p) for x in c["x"]], 1e-12, f"space {code} non-linear to linear")
        # The toe meets the power curve where it ends.
        if p[4] > 0:
            h = p[4]
            close(y2l(h * (1 + 1e-12), p), h * p[5], 1e-3, f"space {code} toe joins")
    srgb = NONLIN["srgb"]
    for c in d["trc"]:
        x = np.array(c["x"])
        n = len(x)
        last = 255.0 if c["kind"] == 8 else 1.0
        close(x, [last if i == n - 1 else i * (last / (n - 1)) for i in range(n)], 1e-12, "TRC inputs")
        model = {3: [y2l(v, srgb) for v in x], 4: [l2y(v, srgb) for v in x],
                 8: list(x - 128), 0: list(x)}[c["kind"]]
        close(c["y"], model, 1e-12, f"TRC kind {c['kind']}")
    for c in d["colours"]:
        code = c["code"]
        check(c["r24"] == 0, f"space {code}: width 24 refused")
        if code not in COLOURS:
            check(c["r"] == 0, f"space {code} has no white")
            continue
        white, black = COLOURS[code]
        check(c["r"] == 1, f"space {code} white")
        for key, v in (("w", white), ("b", black)):
            v = np.array(v, float)
            close(c[key + "8"], np.floor(v * 255 + 0.5), 0, f"space {code} {key}8")
            close(c[key + "16"], np.floor(v * 65535 + 0.5), 0, f"space {code} {key}16")
            close(c[key + "32"], v.astype(np.float32), 0, f"space {code} {key}32")
            close(c[key + "64"], v, 0, f"space {code} {key}64")


# ---- data maps --------------------------------------------------------------------------

import math


def node_t(kind, x):
    if kind == 1:
        return x
    if kind == 2:
        return math.sqrt(x)
    if kind == 3:
        return math.cbrt(x)
    if kind == 4:
        return 1.0 if x < 1.0 / 255 else 0.0 if x > 1 else -math.log10(x) * 0.37037037037037035
    if kind == 5:
        f = math.cbrt(x) if x > 0.008856 else 7.787 * x + 0.13793103448275862
        return (116 * f - 16) * 0.01
    e = 0.5 if kind == 6 else 1.0 / 3
    return (1 + math.pow(2 * x - 1, e)) / 2 if x > 0.5 else 0.5 - math.pow(1 - 2 * x, e) / 2


def split(n, kind, pos, v, c):
    """Node index and fraction times c of input v on an axis of node positions pos."""
    if kind == 0:
        i = 0
        while i + 1 < n and pos[i + 1] + 0.1275 < v:
            i += 1
    else:
        t = node_t(kind, v / 255.0)
        if n in (2, 4, 8, 16, 32):
            shift = {2: 7, 4: 6, 8: 5, 16: 4, 32: 3}[n]
            i = int(t * (n - 1) * (256.0 / n)) >> shift
        else:
            i = int(t * (n - 1))
    gap = pos[i + 1] - pos[i]
    f = (v - pos[i]) / gap if gap != 0 else 0.0
    return i, f * c


def code(v):
    i = int(v + 0.5)
    return 0 if i < 0 else 255 if i >= 256 else i


def judge_datamap(d):
    for case in d["cases"]:
        n, k, outs, kind = case["n"], case["inputs"], case["outputs"], case["kind"]
        table = np.array(case["table"], float).reshape((n,) * k + (outs,))
        pos = case["positions"]
        c = 16384.0 / n
        ins = np.array(case["in"])
        ours = np.array(case["out"])
        bad = 0
        for p in range(ins.shape[1]):
            sp = [split(n, case["mapping"], pos[a], int(ins[a, p]), c) for a in range(k)]
            idx = [s[0] for s in sp]
            f = [s[1] for s in sp]
            base = table[tuple(idx)]
            if kind == 2:
                F = [int(x) for x in f]
                w = [int(float(F[0] * F[1]) * (1 / c)), int(float(F[0] * F[2]) * (1 / c)),
                     int(float(F[1] * F[2]) * (1 / c)), int(float(F[0] * F[1] * F[2]) * (1 / c) * (1 / c))]

                def at(o):
                    q = [idx[a] + o[a] for a in range(3)]
                    return table[tuple(q)] if all(x < n for x in q) else None

                def diff(*terms):
                    vals = [at(o) for o, _ in terms]
                    if any(v is None for v in vals):
                        return np.zeros(outs)
                    return sum(sgn * v for (o, sgn), v in zip(terms, vals))
                d0 = diff(((1, 0, 0), 1), ((0, 0, 0), -1))
                d1 = diff(((0, 1, 0), 1), ((0, 0, 0), -1))
                d2 = diff(((0, 0, 1), 1), ((0, 0, 0), -1))
                dxy = diff(((1, 1, 0), 1), ((1, 0, 0), -1), ((0, 1, 0), -1), ((0, 0, 0), 1))
                dxz = diff(((1, 0, 1), 1), ((1, 0, 0), -1), ((0, 0, 1), -1), ((0, 0, 0), 1))
                dyz = diff(((0, 1, 1), 1), ((0, 1, 0), -1), ((0, 0, 1), -1), ((0, 0, 0), 1))
                dxyz = diff(((1, 1, 1), 1), ((1, 1, 0), -1), ((1, 0, 1), -1), ((0, 1, 1), -1),
                            ((1, 0, 0), 1), ((0, 1, 0), 1), ((0, 0, 1), 1), ((0, 0, 0), -1))
                out = []
                for j in range(outs):
                    s = (F[0] * d0[j] + F[1] * d1[j] + F[2] * d2[j] + w[0] * dxy[j] + w[1] * dxz[j]
                         + w[2] * dyz[j] + w[3] * dxyz[j])
                    out.append(code(base[j] + s / c))
            else:
                # Largest fraction first; on equal fractions the later axis goes first.
                order = sorted(range(k), key=lambda a: (-f[a], -a))
                q = list(idx)
                sums = [0.0] * outs
                for a in order:
                    nxt = list(q)
                    nxt[a] += 1
                    for j in range(outs):
                        if all(x < n for x in nxt):
                            dv = table[tuple(nxt)][j] - table[tuple(q)][j]
                        else:
                            dv = 0.0
                        sums[j] += f[a] * dv
                    q = nxt
                out = [code(base[j] + sums[j] / c) for j in range(outs)]
            if list(ours[:, p]) != out:
                bad += 1
                if bad <= 3:
                    failures.append(f"{case['what']}: pixel {list(ins[:, p])} gives {list(ours[:, p])},"
                                    f" model {out}")
        if bad > 3:
            failures.append(f"{case['what']}: {bad} pixels differ")


if __name__ == "__main__":
    kind, path = sys.argv[1], sys.argv[2]
    with open(path) as f:
        data = json.load(f)
    globals()["judge_" + kind](data)
    for f in failures:
        print(f)
    sys.exit(1 if failures else 0)
