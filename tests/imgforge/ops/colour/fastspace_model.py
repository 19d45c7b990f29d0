#!/usr/bin/env python3
"""NumPy model of fastspace: every pair of its table, typed from the conversion's integer
tables (c·v plus 0.5, minus 0.5 for a negative c, truncated), not from the engine's code.

Usage: fastspace_model.py CASEFILE D50X D50Y D50Z D65X D65Y D65Z

Writes one case per pair (and per undercolor for cmykLinear destinations): "in" holds the
source pixels side by side (all 256 levels for one-part sources; the 52^3 grid and 4096
random colours for three-part ones; a 12^4 grid and 4096 random colours for cmykLinear),
"out" what the conversion makes of them, side by side.
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402

WHITE = {}


def trunc(x):
    return int(x)


def coef(c, v):
    return trunc(c * v + 0.5) if c > 0 else trunc(c * v - 0.5)


def clamp8(a):
    return np.clip(a, 0, 255)


def mtab(c, size, scale, divide=False):
    return np.array([coef(c, (i / scale) if divide else scale * i) for i in range(size)], dtype=np.int64)


def mtabs(rows, size, scale, divide=False):
    return [mtab(c, size, scale, divide) for c in rows]


RGB_W = [0.252939, 0.684458, 0.062603]
SRGB_W = [0.21262, 0.715139, 0.07215]
RGB_XYZ = [0.468682, 0.356608, 0.13862, 0.252939, 0.684458, 0.062603, 0.022318, 0.109283, 0.693101]
SRGB_XYZ = [0.41238, 0.35757, 0.18045, 0.21262, 0.71514, 0.07215, 0.01934, 0.11921, 0.95051]
XYZ_RGB = [2.943753, -1.460783, -0.456807, -1.094975, 2.025749, 0.036023, 0.077858, -0.272367, 1.451821]
XYZ_SRGB = [3.241, -1.5374, -0.4986, -0.9692, 1.876, 0.0416, 0.0556, -0.204, 1.057]
XYZ_YES = [0, 0, 0, 2.019366, -1.743267, -0.246417, 0.423265, 0.277426, -0.831106]
ENC_M = [1.05430251789, -0.085744494855, 0.030478188285, 0.03755992359, 0.98133882474, -0.01835753517,
         0.00482069442, 0.03045103767, 0.964255981275]
DEC_M = [0.94564889767831, 0.08350424788478, -0.02830029946889, -0.03626093907938, 1.0152124333571,
         0.02047378083523, -0.00358255615264, -0.03247770409791, 1.03656394009229]


def enc_curve():
    out = []
    for i in range(256):
        c = i / 255.0
        v = (1.055 * math.pow(c, 1.0 / 2.4) - 0.055) * 255 + 0.5 if c > 0.00304 else i * 12.9232 + 0.5
        out.append(trunc(min(255.0, max(0.0, v))))
    return np.array(out, dtype=np.int64)


def dec_curve():
    out = []
    for i in range(256):
        c = i / 255.0
        v = math.pow((c + 0.055) * 0.9478672985781991, 2.4) * 255 + 0.5 if c > 0.039286528 \
            else i * 0.07738021542651975 + 0.5
        out.append(trunc(min(255.0, max(0.0, v))))
    return np.array(out, dtype=np.int64)


ENC, DEC = enc_curve(), dec_curve()


def lab_f(u):
    return math.pow(u, 0.33333333) if u > 0.008856 else 7.787 * u + 0.137931034


def lab_g(u):
    return (u - 0.137931034) * 0.1284191601386927 if u < 0.206892706 else u * u * u


class Forward:
    def __init__(self, wp, fax):
        xn, yn, zn = wp
        ka, kc = (12000, 4080) if fax else (8000, 3200)
        self.A = np.array([trunc(ka * lab_f(t / 1020.0 / xn) + 0.5) for t in range(1280)], dtype=np.int64)
        self.B = np.array([trunc(ka * lab_f(t / 1020.0 / yn) + 0.5) for t in range(1280)], dtype=np.int64)
        self.C = np.array([trunc(kc * lab_f(t / 1020.0 / yn) + 0.5) for t in range(1280)], dtype=np.int64)
        self.D = np.array([trunc(kc * lab_f(t / 1020.0 / zn) + 0.5) for t in range(1280)], dtype=np.int64)
        self.L = np.array([trunc(295.8 * lab_f(t / 1020.0 / yn) - 40.8 + 0.5) for t in range(1280)],
                          dtype=np.int64)
        self.k = 1544 if fax else 2056
        self.neutral_b = 96 if fax else 128

    def lab(self, x, y, z):
        x, y, z = (np.clip(v, 0, 1279) for v in (x, y, z))
        return [clamp8(self.L[y]), clamp8((self.A[x] - self.B[y] + 2056) >> 4),
                clamp8((self.C[y] - self.D[z] + self.k) >> 4)]

    def grey(self, g):
        n = len(g)
        return [clamp8(self.L[4 * g]), np.full(n, 128), np.full(n, self.neutral_b)]


class Inverse:
    def __init__(self, wp, fax):
        xn, yn, zn = wp
        fy = [i * 0.0033806626098715348 + 0.137931034 for i in range(256)]
        self.Y10 = np.array([trunc(yn * 1020 * lab_g(f) + 0.5) for f in fy], dtype=np.int64)
        self.FY = np.array([trunc(1020 * f + 0.5) for f in fy], dtype=np.int64)
        if fax:
            self.AA = np.array([trunc(1.36 * (a - 128) + 0.5) for a in range(256)], dtype=np.int64)
            self.BB = np.array([trunc(4 * (b - 96) + 0.5) for b in range(256)], dtype=np.int64)
        else:
            self.AA = np.array([trunc(2.04 * (a - 128) + 0.5) for a in range(256)], dtype=np.int64)
            self.BB = np.array([trunc(5.1 * (b - 128) + 0.5) for b in range(256)], dtype=np.int64)
        self.X10 = np.array([0 if k < 127 else min(2047, max(0, trunc(xn * 1020 * lab_g(k / 1020.0) + 0.5)))
                             for k in range(2048)], dtype=np.int64)
        self.Z10 = np.array([0 if k < 127 else min(2047, max(0, trunc(zn * 1020 * lab_g(k / 1020.0) + 0.5)))
                             for k in range(2048)], dtype=np.int64)

    def xyz(self, l, a, b):
        fx = np.clip(self.FY[l] + self.AA[a], 0, 2047)
        fz = np.clip(self.FY[l] - self.BB[b], 0, 2047)
        return self.X10[fx], np.clip(self.Y10[l], 0, 2047), self.Z10[fz]

    def grey(self, l):
        y = self.Y10[l]
        return np.where(y < 0, 0, np.where(y < 1024, y >> 2, 255))


def row(tabs, k, a, b, c):
    return tabs[3 * k][a] + tabs[3 * k + 1][b] + tabs[3 * k + 2][c]


def weigh(w, r, g, b):
    return clamp8(mtab(w[0], 256, 1)[r] + mtab(w[1], 256, 1)[g] + mtab(w[2], 256, 1)[b])


RGB, BGR, SRGB, SBGR = "rgbLinear", "BGR", "sRGB", "sBGR"
GREY, YES, LAB, FAX, CMYK, YCC, SLUM = "grayLinear", "yesLinear", "cielab", "faxlab", "cmykLinear", "YCbCr", "sLum"
PARTS = {GREY: 1, SLUM: 1, CMYK: 4}
DEFAULT_WHITE = {GREY: "D50", RGB: "D50", BGR: "D50", YES: "D50", CMYK: "D50", FAX: "D50",
                 SRGB: "D65", SBGR: "D65", YCC: "D65", SLUM: "D65", LAB: "D50"}


def parts(space):
    return PARTS.get(space, 3)


def dest_white(src, dst):
    # cielab takes the source's white; every other destination its own default.
    return WHITE[DEFAULT_WHITE[src]] if dst == LAB else WHITE[DEFAULT_WHITE[dst]]


def convert(src, dst, comps, undercolor):
    """comps: list of int64 arrays (the stored components); returns the stored outputs."""
    wp = dest_white(src, dst)
    fax = dst == FAX
    swap_in = src in (BGR, SBGR)
    swap_out = dst in (BGR, SBGR)

    def out3(a, b, c):
        return [c, b, a] if swap_out else [a, b, c]

    if parts(src) == 3:
        p0, p1, p2 = comps
        if swap_in:
            p0, p2 = p2, p0
    if src == GREY:
        g = comps[0]
        if dst in (RGB, BGR):
            return [g, g, g]
        if dst == YES:
            return [g, np.full(len(g), 128), np.full(len(g), 128)]
        if dst in (LAB, FAX):
            return Forward(wp, fax).grey(g)
        if dst == CMYK:
            k = np.array([min(255, max(0, trunc(undercolor * (255 - v) + 0.5))) for v in range(256)])[g]
            c = clamp8(255 - g - k)
            return [c, c, c, k]
        if dst in (SRGB, SBGR):
            m = mtabs(ENC_M, 256, 1)
            lv = np.arange(256)
            per = [ENC[clamp8(row(m, k, lv, lv, lv))] for k in range(3)]
            return out3(per[0][g], per[1][g], per[2][g])
        if dst == SLUM:
            return [ENC[g]]
    if src in (RGB, BGR):
        r, g, b = p0, p1, p2
        if dst == GREY:
            return [weigh(RGB_W, r, g, b)]
        if dst == SLUM:
            return [ENC[weigh(RGB_W, r, g, b)]]
        if dst == YES:
            def q(v):
                return (v / 4.0 + 0.5).astype(np.int64)
            return [weigh(RGB_W, r, g, b), clamp8(128 + 2 * q(r) - 2 * q(g)), clamp8(128 + q(r) + q(g) - 2 * q(b))]
        if dst in (LAB, FAX):
            m = mtabs(RGB_XYZ, 256, 4)
            return Forward(wp, fax).lab(row(m, 0, r, g, b), row(m, 1, r, g, b), row(m, 2, r, g, b))
        if dst == CMYK:
            c, mm, y = 255 - r, 255 - g, 255 - b
            kt = np.array([min(255, max(0, trunc(undercolor * v + 0.5))) for v in range(256)])
            k = kt[np.minimum(np.minimum(c, mm), y)]
            return [clamp8(c - k), clamp8(mm - k), clamp8(y - k), k]
        if dst in (RGB, BGR):
            return out3(r, g, b)
        if dst in (SRGB, SBGR):
            m = mtabs(ENC_M, 256, 1)
            return out3(*[ENC[clamp8(row(m, k, r, g, b))] for k in range(3)])
        if dst == YCC:
            coefs = [0.299, 0.587, 0.114, -0.16874, -0.33126, 0.5, 0.5, -0.41869, -0.08131]
            tabs = []
            for c in coefs:
                e = np.array([trunc(abs(c) * v * 65536 + 0.5) for v in range(256)], dtype=np.int64)
                tabs.append(-e if c < 0 else e)

            def fix(s):
                return np.where(s < 0, 0, np.where(s > 0xFFFFFF, 255, s >> 16))
            return [fix(row(tabs, 0, r, g, b)), fix(row(tabs, 1, r, g, b) + 0x800000),
                    fix(row(tabs, 2, r, g, b) + 0x800000)]
    if src == YES:
        y, e, s = p0, p1, p2
        if dst == GREY:
            return [y]
        if dst in (RGB, BGR):
            def rnd(c):
                out = []
                for v in range(256):
                    p = c * (v - 128)
                    out.append(trunc(p + 0.5) if p >= 0 else trunc(p - 0.5))
                return np.array(out, dtype=np.int64)
            return out3(clamp8(y + rnd(1.431519)[e] + rnd(0.125206)[s]),
                        clamp8(y + rnd(-0.568481)[e] + rnd(0.125206)[s]),
                        clamp8(y + rnd(0.431519)[e] + rnd(-1.874794)[s]))
        if dst in (LAB, FAX):
            def t4(c):
                return np.array([coef(c, 4.0 * (v - 128)) for v in range(256)], dtype=np.int64)
            x = mtab(0.96391, 256, 4)[y] + t4(0.528019)[e] + t4(-0.156554)[s]
            z = mtab(0.824702, 256, 4)[y] + t4(0.268909)[e] + t4(-1.282945)[s]
            return Forward(wp, fax).lab(x, 4 * y, z)
    if src == CMYK:
        c, m, y, k = comps
        r, g, b = (np.maximum(0, 255 - k - v) for v in (c, m, y))
        if dst in (RGB, BGR):
            return out3(r, g, b)
        if dst == GREY:
            return [weigh(RGB_W, r, g, b)]
    if src == YCC and dst in (RGB, BGR):
        y, cb, cr = p0, p1, p2
        lv = range(256)
        rt = np.array([trunc(1.402 * (v - 128) * 65536 + 0.5) >> 16 for v in lv])
        gb = np.array([-trunc(0.34414 * (v - 128) * 65536 + 0.5) for v in lv])
        gr = np.array([-trunc(0.71414 * (v - 128) * 65536 + 0.5) for v in lv])
        bt = np.array([trunc(1.772 * (v - 128) * 65536 + 0.5) >> 16 for v in lv])
        return out3(clamp8(y + rt[cr]), clamp8(y + ((gb[cb] + gr[cr]) >> 16)), clamp8(y + bt[cb]))
    if src in (LAB, FAX):
        l, a, b = p0, p1, p2
        if src == LAB and dst == FAX:
            at = np.array([min(255, max(0, trunc(1.5 * (v - 128) + 128.5))) for v in range(256)])
            bt = np.array([min(255, max(0, trunc(1.275 * (v - 128) + 96.5))) for v in range(256)])
            return [l, at[a], bt[b]]
        if src == FAX and dst == LAB:
            at = np.array([min(255, max(0, trunc((v - 128) * 2.0 / 3.0 + 128.5))) for v in range(256)])
            bt = np.array([min(255, max(0, trunc((v - 96) * 0.7843137254901962 + 128.5))) for v in range(256)])
            return [l, at[a], bt[b]]
        inv = Inverse(wp, src == FAX)
        if dst == GREY:
            return [inv.grey(l)]
        if dst == SLUM:
            return [ENC[inv.grey(l)]]
        x, y, z = inv.xyz(l, a, b)
        if dst == YES:
            n = mtabs(XYZ_YES, 2048, 4, True)
            return [inv.grey(l), clamp8(row(n, 1, x, y, z) + 128), clamp8(row(n, 2, x, y, z) + 128)]
        if dst in (RGB, BGR):
            n = mtabs(XYZ_RGB, 2048, 4, True)
            return out3(*[clamp8(row(n, k, x, y, z)) for k in range(3)])
        if dst in (SRGB, SBGR):
            n = mtabs(XYZ_SRGB, 2048, 4, True)
            return out3(*[ENC[clamp8(row(n, k, x, y, z))] for k in range(3)])
    if src in (SRGB, SBGR):
        r, g, b = p0, p1, p2
        if dst in (RGB, BGR):
            m = mtabs(DEC_M, 256, 1)
            return out3(*[clamp8(row(m, k, DEC[r], DEC[g], DEC[b])) for k in range(3)])
        if dst == GREY:
            return [DEC[weigh(SRGB_W, r, g, b)]]
        if dst == SLUM:
            return [weigh(SRGB_W, r, g, b)]
        if dst in (LAB, FAX):
            m = mtabs(SRGB_XYZ, 256, 4)
            dr, dg, db = DEC[r], DEC[g], DEC[b]
            return Forward(wp, fax).lab(row(m, 0, dr, dg, db), row(m, 1, dr, dg, db), row(m, 2, dr, dg, db))
        if dst in (SRGB, SBGR):
            return out3(r, g, b)
    if src == SLUM:
        s = comps[0]
        if dst == GREY:
            return [DEC[s]]
        if dst in (RGB, BGR):
            m = mtabs(DEC_M, 256, 1)
            d = DEC[np.arange(256)]
            per = [clamp8(row(m, k, d, d, d)) for k in range(3)]
            return out3(per[0][s], per[1][s], per[2][s])
        if dst in (SRGB, SBGR):
            return [s, s, s]
        if dst in (LAB, FAX):
            return Forward(wp, fax).grey(DEC[s])
    raise ValueError(f"no pair {src} to {dst}")


PAIRS = {
    GREY: [RGB, BGR, YES, LAB, FAX, CMYK, SRGB, SBGR, SLUM],
    RGB: [GREY, SLUM, YES, LAB, FAX, CMYK, BGR, SRGB, SBGR, YCC],
    BGR: [GREY, SLUM, YES, LAB, FAX, CMYK, RGB, SRGB, SBGR, YCC],
    YES: [GREY, RGB, BGR, LAB, FAX],
    CMYK: [RGB, BGR, GREY],
    YCC: [RGB, BGR],
    LAB: [GREY, SLUM, YES, RGB, BGR, SRGB, SBGR, FAX],
    FAX: [GREY, SLUM, YES, RGB, BGR, SRGB, SBGR, LAB],
    SRGB: [RGB, BGR, GREY, SLUM, LAB, FAX, SBGR],
    SBGR: [RGB, BGR, GREY, SLUM, LAB, FAX, SRGB],
    SLUM: [GREY, RGB, BGR, SRGB, SBGR, LAB, FAX],
}


def source_pixels(n, rng):
    if n == 1:
        return [np.arange(256, dtype=np.int64)], 16, 16
    if n == 3:
        levels = np.round(np.arange(52) * 255 / 51).astype(np.int64)
        a, b, c = np.meshgrid(levels, levels, levels, indexing="ij")
        grid = [a.ravel(), b.ravel(), c.ravel()]
        extra = rng.integers(0, 256, size=(3, 4096))
        comps = [np.concatenate([grid[k], extra[k]]) for k in range(3)]
        return comps, 323, 448  # 52^3 + 4096 = 323 x 448
    levels = np.round(np.arange(12) * 255 / 11).astype(np.int64)
    g = np.meshgrid(levels, levels, levels, levels, indexing="ij")
    extra = rng.integers(0, 256, size=(4, 4096))
    comps = [np.concatenate([g[k].ravel(), extra[k]]) for k in range(4)]
    return comps, 295, 84  # 12^4 + 4096 = 295 x 84


def main():
    path = sys.argv[1]
    vals = [float(v) for v in sys.argv[2:8]]
    WHITE["D50"], WHITE["D65"] = vals[0:3], vals[3:6]
    rng = np.random.default_rng(63)
    cases = []
    for src, dsts in PAIRS.items():
        comps, width, lines = source_pixels(parts(src), rng)
        data_in = np.stack(comps, axis=1).astype(np.uint8).tobytes()
        for dst in dsts:
            for uc in ([0, 0.5, 1, 2] if dst == CMYK else [1]):
                out = convert(src, dst, comps, uc)
                out = [np.broadcast_to(np.asarray(o, dtype=np.int64), comps[0].shape) for o in out]
                assert len(out) == parts(dst), (src, dst)
                for o in out:
                    assert o.min() >= 0 and o.max() <= 255, (src, dst)
                cases.append(opcases.Case(name=f"{src} to {dst} undercolor {uc}", src=src, dst=dst,
                                          undercolor=uc, width=width, lines=lines, inparts=parts(src),
                                          outparts=parts(dst),
                                          data={"in": data_in,
                                                "out": np.stack(out, axis=1).astype(np.uint8).tobytes()}))
    opcases.write(path, cases)


if __name__ == "__main__":
    main()
