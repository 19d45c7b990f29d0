#!/usr/bin/env python3
"""NumPy model of the histogram manipulation: peak clipping, cube roots and powers, then
equalisation (matched to a target curve's sums when one is given) or a linear stretch of
the occupied range; curve files resampled to the histogram's depth.

Usage: histomanip_model.py CASEFILE

Each case gives the options (flags "log", "enhance", "flatten", "cuberoot", "stretch",
"power" a number, "curves" the number of curve files), "bits" (per histogram), "t" (values
of the output's trc field, and of the input's histogram field) and, in "hists", the
histograms as little-endian int32, t values each (the first 2^bits used); "targets" holds
the curve files' 256 values each; "out" the output entries (separation, bits, t curve values).
"""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def clip(h):
    n = len(h)
    d = max(h[1:n - 1]) if n > 2 else 0
    e = (d + 15) // 16
    if e == 0:
        e = max(h[0], h[n - 1])
    out = list(h)
    if e <= 0:
        return out
    for i, v in enumerate(out):
        if v <= e:
            continue
        f = e
        while True:
            g = (f + v) // 2
            v = g
            f += e
            if g <= f:
                break
        out[i] = v
    return out


def resample(t, bits):
    m, n = len(t), 1 << bits
    if m == n:
        return list(t)
    return [min(int(math.trunc(t[i * m // n] * (n - 1) / (m - 1) + 0.5)), n - 1) for i in range(n)]


def scaled_sums(v):
    c = np.cumsum(np.array(v, np.float64))
    if c[-1] == 0:
        return None
    top = len(v) - 1
    return [int(math.trunc(x * top / c[-1] + 0.5)) for x in c]


def curve(h, o, target):
    n = len(h)
    top = n - 1
    enhance = o["enhance"]
    if o["log"] or enhance:
        h = clip(h)
    if o["cuberoot"] or enhance:
        h = [int(math.trunc(np.cbrt(float(v)))) if v else 0 for v in h]
    if o["power"] is not None:
        h = [int(math.trunc(float(v) ** o["power"])) if v else 0 for v in h]
    nz = [i for i, v in enumerate(h) if v]
    if not nz:
        return list(range(n))
    if o["stretch"]:
        lo, hi = nz[0], nz[-1] + 1
        e = int(0.8 * (hi - lo))
        f = hi - e - lo
        s = top / e if e >= 1 else 1.0
        lo += f // 2
        hi -= f // 2
        return [0 if k < lo else min(int(math.trunc(s * (k - lo + 1))), top) if k < hi else top for k in range(n)]
    c = scaled_sums(h)
    if target is None:
        return c
    u = scaled_sums(target)
    if u is None:
        return c
    # The smallest level whose target sum reaches the value (the sums never fall).
    first = np.searchsorted(np.array(u), np.array(c), side="left")
    return [v if l == len(u) else int(l) for v, l in zip(c, first)]


def options(**kw):
    o = {"log": 0, "enhance": 0, "flatten": 0, "cuberoot": 0, "stretch": 0, "power": None, "curves": 0}
    o.update(kw)
    if not (o["curves"] or o["log"] or o["flatten"] or o["cuberoot"] or o["power"] is not None or o["stretch"]):
        o["enhance"] = 1
    return o


def make(name, hists, bits, t, targets=(), **kw):
    o = options(curves=len(targets), **kw)
    given = [list(x) for x in targets]
    targets = [list(x) for x in targets]
    out = b""
    for k, (h, b) in enumerate(zip(hists, bits)):
        n = 1 << b
        full = (list(h) + [0] * n)[:n]
        full = full[:min(n, t)] + [0] * (n - min(n, t))
        target = None
        if targets:
            c = min(k, len(targets) - 1)
            if len(targets[c]) != n:
                targets[c] = resample(targets[c], b)
            target = targets[c]
        cv = curve(full, o, target)
        rec = (cv + [0] * t)[:t]
        out += np.array([k, b] + rec, "<i4").tobytes()
    fields = {k: v for k, v in kw.items() if v is not None}
    c = opcases.Case(name=name, bits=list(bits), t=t, count=len(hists), curves=len(targets), **fields)
    c.data["hists"] = b"".join(np.array((list(h) + [0] * t)[:t], "<i4").tobytes() for h in hists)
    c.data["targets"] = b"".join(np.array(x, "<i4").tobytes() for x in given)
    c.data["out"] = out
    return c


def main():
    rng = np.random.default_rng(204)
    made = []
    spike = [0] * 256
    spike[100] = 5000
    made.append(make("flatten spike", [spike], [8], 256, flatten=1))
    band = [0] * 256
    for i in range(50, 150):
        band[i] = int(rng.integers(1, 500))
    made.append(make("stretch 50..149", [band], [8], 256, stretch=1))
    peak = [int(v) for v in rng.integers(0, 100, 256)]
    peak[40] = 1600
    peak[41] = 30000
    assert clip([0, 1600, 5, 0])[1] == 406 and int(np.cbrt(406.0)) == 7
    made.append(make("enhance, inner maximum 1600", [peak], [8], 256, enhance=1))
    rnd = [[int(v) for v in rng.integers(0, 3000, 256)] for _ in range(3)]
    made.append(make("no options as enhance, three entries", rnd, [8, 8, 8], 256))
    made.append(make("log", [rnd[0]], [8], 256, log=1))
    made.append(make("cuberoot", [rnd[1]], [8], 256, cuberoot=1))
    made.append(make("power 0.5", [rnd[2]], [8], 256, power=0.5))
    made.append(make("power 2 stretch", [band], [8], 256, power=2.0, stretch=1))
    made.append(make("empty histogram", [[0] * 256], [8], 256, flatten=1))
    made.append(make("empty stretch", [[0] * 256], [8], 256, stretch=1))
    h12 = [int(v) for v in rng.integers(0, 50, 4096)]
    made.append(make("12 bits", [h12], [12], 4096, flatten=1))
    made.append(make("6 bits in a 256-value field", [rnd[0][:64]], [6], 256, stretch=1))
    made.append(make("10 bits past a 256-value field", [rnd[0]], [10], 256, flatten=1))
    tg = [[int(v) for v in rng.integers(0, 900, 256)] for _ in range(2)]
    made.append(make("matching a curve", [rnd[0]], [8], 256, tg[:1]))
    made.append(make("matching, curve per entry", rnd, [8, 8, 8], 256, tg, log=1))
    h16 = [int(v) for v in rng.integers(0, 20, 65536)]
    made.append(make("256-value curve to 16 bits", [h16], [16], 65536, tg[:1]))
    opcases.write(sys.argv[1], made)


if __name__ == "__main__":
    main()
