#!/usr/bin/env python3
"""Judges and models of the frequency and wavelet transforms (fourt, fft, the wavelet banks
and wavelet), in NumPy float64.

Usage: transforms_model.py --fourt INCASES OUTCASES
       transforms_model.py --fft INCASES OUTCASES
       transforms_model.py --banks INCASES OUTCASES
       transforms_model.py --wavelet INCASES OUTCASES

--fourt: each case holds n (lengths, the first fastest), iform (1 complex, 0 real), sign
(-1, +1) and "in" (float32 input); "out" gets numpy.fft's transform as float64, laid out
as fourt leaves it (real data: n[0] / 2 + 1 complex values a row).

--fft: each case holds an 8-bit grey image (width, lines, "in") and maxvalue; "out" gets
numpy.fft.fft2 of the image times (-1)^(r + c) as float64 complex values, "sqrt" and "log"
the 8-bit magnitude pictures made from it by the operation's rounding.

--banks: each case holds bank (1..15), op ("analysis" or "synthesis") and "in" (float32
vector); "out" gets the bank's routine on it, typed from the banks' rules: the four
extensions, the sums and syntheses, and the orthogonal banks' boundary filters from their
matrices by numpy.linalg.

--wavelet: each case holds bank, levels, dct, range, width, lines and "in" (float32 image,
rows of width); "out" gets the forward pyramid (float64) before any output scaling, with
the block DCT taken by scipy.fft.dctn(norm="ortho"); "haar" gets pywt.dwt2's approximation
of the image when the bank is 15 (PyWavelets as a second judge of the Haar level).
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def fourt_judge(inp, outp):
    cases = opcases.read(inp)
    for c in cases:
        n = c.numbers("n")
        iform = c.number("iform")
        sign = c.number("sign")
        x = np.frombuffer(c.data["in"], dtype=np.float32).astype(np.float64)
        shape = tuple(reversed(n))
        if iform:
            z = (x[0::2] + 1j * x[1::2]).reshape(shape)
            y = np.fft.fftn(z) if sign < 0 else np.fft.ifftn(z) * z.size
        else:
            r = x.reshape(shape)
            y = np.fft.rfftn(r)
            if sign > 0:
                y = np.conj(y)
        flat = np.empty(2 * y.size)
        flat[0::2] = y.real.ravel()
        flat[1::2] = y.imag.ravel()
        c.data["out"] = flat.astype(np.float64).tobytes()
    opcases.write(outp, cases)


def fft_judge(inp, outp):
    cases = opcases.read(inp)
    for c in cases:
        w, h = c.number("width"), c.number("lines")
        top = c.number("maxvalue")
        img = np.frombuffer(c.data["in"], dtype=np.uint8).astype(np.float64).reshape(h, w)
        r, q = np.indices((h, w))
        z = np.fft.fft2(img * (-1.0) ** (r + q))
        flat = np.empty(2 * z.size)
        flat[0::2] = z.real.ravel()
        flat[1::2] = z.imag.ravel()
        c.data["out"] = flat.tobytes()
        v = (np.abs(z) + 0.5) / z.size + 0.5
        c.data["sqrt"] = np.clip(np.trunc(np.minimum(v, top)), 0, 255).astype(np.uint8).tobytes()
        lv = 0.5 * np.log(np.abs(z) ** 2 + 1) + 0.5
        c.data["log"] = np.clip(np.trunc(lv * (top / max(lv.max(), -100)) + 0.5), 0, 255).astype(np.uint8).tobytes()
    opcases.write(outp, cases)


# ---------------- the wavelet banks ----------------

F = np.float32
BANKS = {
    1: ("qmf", [0.0133248856, -0.100288972, 0.0985521525, 0.695518732, 0.695518732, 0.0985521525, -0.100288972,
                0.0133248856]),
    2: ("qmf", [-0.00538234599, 0.0266406089, -0.00382915116, -0.1196585, 0.124990381, 0.684345782, 0.684345782,
                0.124990381, -0.1196585, -0.00382915116, 0.0266406089, -0.00538234599]),
    3: ("qmf", [0.00410109805, -0.0141114146, -0.00271825516, 0.0508979186, -0.0228090435, -0.134859294,
                0.151127428, 0.675478339, 0.675478339, 0.151127428, -0.134859294, -0.0228090435, 0.0508979186,
                -0.00271825516, -0.0141114146, 0.00410109805]),
    4: ("qmf", [0.00329466281, -0.00733113522, -0.00321528153, 0.0191520117, -0.000920061953, -0.0389712416,
                0.0142100016, 0.0719702169, -0.0489990525, -0.141275033, 0.176306143, 0.662885547, 0.662885547,
                0.176306143, -0.141275033, -0.0489990525, 0.0719702169, 0.0142100016, -0.0389712416,
                -0.000920061953, 0.0191520117, -0.00321528153, -0.00733113522, 0.00329466281]),
    5: ("qmf", [0.000977377873, -0.00198541419, -0.00179378793, 0.00598851219, 0.00200019823, -0.0133771002,
                -0.000184407545, 0.0254315473, -0.00592244603, -0.0441814438, 0.020604454, 0.0748847052,
                -0.0556518175, -0.141152695, 0.181822166, 0.659646928, 0.659646928, 0.181822166, -0.141152695,
                -0.0556518175, 0.0748847052, 0.020604454, -0.0441814438, -0.00592244603, 0.0254315473,
                -0.000184407545, -0.0133771002, 0.00200019823, 0.00598851219, -0.00179378793, -0.00198541419,
                0.000977377873]),
    6: ("orth", [0.353553385, 0.853553414, 0.353553385, -0.146446615]),
    7: ("orth", [0.0259714182, -0.0528827868, -0.168351382, 0.34279567, 0.827581942, 0.406436175, 0.0219047684,
                 0.0107577136]),
    8: ("orth", [-0.0727326199, 0.337897658, 0.852572024, 0.384864837, -0.0727329627, -0.0156557281]),
    9: ("orth", [-0.0990297645, -0.0333574787, 0.504015088, 0.791288495, 0.313375533, -0.0919401273,
                 -0.015157098, 0.0449975207]),
    10: ("orth", [0.0273330677, 0.0295194909, -0.0391342491, 0.199397534, 0.723407686, 0.633978963, 0.0166021064,
                  -0.175328091, -0.0211018343, 0.0195388831]),
    11: ("orth", [-0.0255159456, 0.00319432397, 0.058146432, -0.0286078863, -0.0419415087, 0.370519251,
                  0.764402628, 0.4883219, -0.0588468723, -0.166629866, 0.00568915065, 0.045444373]),
    12: ("bior", [-0.176776692, 0.353553385, 1.06066012, 0.353553385, -0.176776692],
         [0, 0, -0.353553385, 0.707106769, -0.353553385]),
    13: ("bior", [0.0378284566, -0.023849465, -0.110624403, 0.377402842, 0.852698684, 0.377402842, -0.110624403,
                  -0.023849465, 0.0378284566],
         [0, 0, 0.0645388812, -0.0406894162, -0.418092281, 0.788485587, -0.418092281, -0.0406894162,
          0.0645388812]),
    14: ("bior", [-0.00906592607, 0.00402235519, 0.0505914763, -0.0358183384, -0.0736995786, 0.410098106,
                  0.820952296, 0.410098106, -0.0736995786, -0.0358183384, 0.0505914763, 0.00402235519,
                  -0.00906592607],
         [0, 0, -0.013254351, 0.00588066876, 0.101623707, -0.0646380484, -0.418793082, 0.778362215, -0.418793082,
          -0.0646380484, 0.101623707, 0.00588066876, -0.013254351]),
    15: ("haar", [0.70710677]),
}


def taps(bank, k=1):
    return np.array(BANKS[bank][k], dtype=F).astype(np.float64)


def mirror_repeat(x, e):
    """The vector extended by e on each side, the edge sample repeated."""
    N = len(x)
    ext = np.zeros(N + 2 * e)
    ext[e:e + N] = x
    for t in range(e):
        ext[e - 1 - t] = x[t]
        ext[e + N + t] = x[N - 1 - t]
    return ext


def boundary_filters(h):
    L = len(h)
    n, M = L // 2 - 1, L - 2
    g = np.array([(-1) ** (j + 1) * h[L - 1 - j] for j in range(L)])
    P = np.zeros((M, 2 * M))
    for i in range(n):
        P[2 * i, 2 * i:2 * i + L] = h
        P[2 * i + 1, 2 * i:2 * i + L] = g
    A = P[:, :M]
    G = A.T @ A
    V = np.array([[G[r, n + j] + G[r, n - 1 - j] for j in range(n)] for r in range(M)])
    left = np.linalg.inv(V.T @ V) @ V.T
    A = P[:, M:]
    G = A.T @ A
    V = np.array([[G[r, i] + G[r, M - 1 - i] for i in range(n)] for r in range(M)])
    right = np.linalg.inv(V.T @ V) @ V.T
    return g, left, right


def analysis(bank, x):
    kind = BANKS[bank][0]
    x = np.asarray(x, dtype=np.float64)
    N = len(x)
    half = N // 2
    h = taps(bank)
    L = len(h)
    low, high = np.zeros(half), np.zeros(half)
    if kind == "qmf":
        e = L // 2 - 1
        ext = mirror_repeat(x, e)
        for r in range(half):
            A = sum(h[2 * k] * ext[2 * r + 2 * k] for k in range(L // 2))
            B = sum(h[2 * k + 1] * ext[2 * r + 2 * k + 1] for k in range(L // 2))
            low[r], high[r] = A + B, A - B
    elif kind == "orth":
        n = L // 2 - 1
        g, _, _ = boundary_filters(h)
        ext = mirror_repeat(x, n)
        for r in range(half):
            low[r] = np.dot(h, ext[2 * r:2 * r + L])
            high[r] = np.dot(g, ext[2 * r:2 * r + L])
    elif kind == "bior":
        g = taps(bank, 2)
        i = (L - 1) // 2
        ext = np.zeros(N + 2 * i)
        ext[i:i + N] = x
        for t in range(i):
            ext[i - 1 - t] = x[1 + t]
        for t in range(i - 1):
            ext[i + N + t] = x[N - 2 - t]
        for r in range(half):
            low[r] = np.dot(h, ext[2 * r:2 * r + L])
            high[r] = np.dot(g, ext[2 * r:2 * r + L])
    else:
        s = h[0]
        low = (x[0::2] + x[1::2]) * s
        high = (x[0::2] - x[1::2]) * s
    return np.concatenate([low, high])


def synthesis(bank, v):
    kind = BANKS[bank][0]
    v = np.asarray(v, dtype=np.float64)
    N = len(v)
    half = N // 2
    low, high = v[:half], v[half:]
    h = taps(bank)
    L = len(h)
    if kind == "qmf":
        e, q = L // 2 - 1, L // 4
        pairs = []
        for p in range(q - 1, -1, -1):
            pairs.append((low[p] - high[p], low[p] + high[p]))
        for p in range(half):
            pairs.append((low[p] + high[p], low[p] - high[p]))
        for p in range(half - 1, half - q - 1, -1):
            pairs.append((low[p] - high[p], low[p] + high[p]))
        y = np.zeros(N + 2 * e + 4 * q)
        for t, (a, b) in enumerate(pairs):
            for k in range(L // 2):
                y[2 * t + 2 * k] += a * h[2 * k]
                y[2 * t + 2 * k + 1] += b * h[2 * k + 1]
        return y[L - 1:L - 1 + N]
    if kind == "orth":
        n, M = L // 2 - 1, L - 2
        g, left, right = boundary_filters(h)
        y = np.zeros(N + M)
        for r in range(half):
            y[2 * r:2 * r + L] += h * low[r] + g * high[r]
        x = np.zeros(N)
        for i in range(n):
            x[i] = np.dot(left[i], y[:M])
            x[N - n + i] = np.dot(right[i], y[N:N + M])
        x[n:n + N - M] = y[M:M + N - M]
        return x
    if kind == "bior":
        g = taps(bank, 2)
        i = (L - 1) // 2
        a, b = (i + 1) // 2, i // 2
        lowx = np.zeros(half + a + b)
        highx = np.zeros(half + a + b)
        lowx[a:a + half] = low
        for t in range(a):
            lowx[a - 1 - t] = low[1 + t]
        for t in range(b):
            lowx[a + half + t] = low[half - 1 - t]
        highx[b:b + half] = high
        for t in range(b):
            highx[b - 1 - t] = high[t]
        for t in range(a):
            highx[b + half + t] = high[half - 2 - t]
        hm = np.array([(-1) ** j * h[j] for j in range(L)])
        gm = np.array([(-1) ** (j + 1) * g[j] for j in range(L)])
        y = np.zeros(N + 2 * L - 1)
        for t in range(half + a + b):
            for j in range(L):
                y[2 * t + j] += highx[t] * hm[L - 1 - j] + lowx[t] * gm[L - 1 - j]
        return y[L - 2:L - 2 + N]
    s = h[0]
    x = np.zeros(N)
    x[0::2] = (low + high) * s
    x[1::2] = (low - high) * s
    return x


def banks_judge(inp, outp):
    cases = opcases.read(inp)
    for c in cases:
        x = np.frombuffer(c.data["in"], dtype=np.float32).astype(np.float64)
        bank = c.number("bank")
        y = analysis(bank, x) if c["op"] == "analysis" else synthesis(bank, x)
        c.data["out"] = np.asarray(y, dtype=np.float64).tobytes()
    opcases.write(outp, cases)


# ---------------- wavelet ----------------

def forward(img, bank, levels, dct, rng):
    from scipy import fft as sfft
    a = img.astype(np.float64).copy()
    h, w = a.shape
    for k in range(1, levels + 1):
        rh, rw = h >> (k - 1), w >> (k - 1)
        for r in range(rh):
            a[r, :rw] = analysis(bank, a[r, :rw])
        for c in range(rw):
            a[:rh, c] = analysis(bank, a[:rh, c])
    if levels > 0 and rng != 1:
        scale = np.ones_like(a)
        if rng == 2:
            for k in range(1, levels):
                rh, rw = h >> (k - 1), w >> (k - 1)
                scale[:rh, rw // 2:rw] = 2.0 ** -k
                scale[rh // 2:rh, :rw // 2] = 2.0 ** -k
            lh, lw = h >> (levels - 1), w >> (levels - 1)
            scale[:lh, :lw] = 2.0 ** -levels
            if dct:
                scale[:h >> levels, :w >> levels] *= 0.125
        else:
            for k in range(1, levels):
                rh, rw = h >> (k - 1), w >> (k - 1)
                f = 2.0 ** (levels + 3 * dct - k)
                scale[:rh, rw // 2:rw] = f
                scale[rh // 2:rh, :rw // 2] = f
        a *= scale
    if dct:
        bh, bw = h >> levels, w >> levels
        for y in range(0, bh, 8):
            for x in range(0, bw, 8):
                a[y:y + 8, x:x + 8] = sfft.dctn(a[y:y + 8, x:x + 8], norm="ortho")
    return a


def wavelet_judge(inp, outp):
    cases = opcases.read(inp)
    for c in cases:
        w, h = c.number("width"), c.number("lines")
        img = np.frombuffer(c.data["in"], dtype=np.float32).astype(np.float64).reshape(h, w)
        bank = c.number("bank")
        out = forward(img, bank, c.number("levels"), c.number("dct"), c.number("range"))
        c.data["out"] = out.tobytes()
        if bank == 15:
            import pywt
            c.data["haar"] = np.asarray(pywt.dwt2(img, "haar")[0], dtype=np.float64).tobytes()
    opcases.write(outp, cases)


def main():
    mode = sys.argv[1]
    {"--fourt": fourt_judge, "--fft": fft_judge, "--banks": banks_judge, "--wavelet": wavelet_judge}[mode](sys.argv[2], sys.argv[3])


if __name__ == "__main__":
    main()
