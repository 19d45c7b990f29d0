"""NumPy models of the toolkit's tone curves, run by the curve tests.

Planes are raw little-endian float32 files (row after row), curves raw int32 files.

  tiles    IMAGE X Y W H SRC TGT KIND    a grey tile of a sample and a target for it: "blur"
                                         (a stretched blur of the tile) or "invert"
  fit      SRC TGT W H N CURVE           the curve fit's steps in NumPy, compared entry by
                                         entry with CURVE; then CURVE's data cost against
                                         scikit-learn's weighted isotonic optimum
  gamma    N INT REAL                    the six gamma tables (uint16 and float32)
  decode   STREAM SIZES OUT              the compressed-curve record table read in Python:
                                         SIZES holds one int32 entry count per curve
  draw     IN W H GRID N SX SY OUT       a grid's curves drawn over a plane
"""
import sys

import numpy as np

F32 = np.float32
F64 = np.float64
EXPONENTS = (0.5, 0.8, 1.0, 1.2, 1.5, 2.0)


def read_plane(path, w, h):
    return np.fromfile(path, dtype="<f4").reshape(h, w)


def gamma_tables(n):
    c = F32(n) - F32(1)
    if n > 1:
        r = F32(1) / c
    else:
        r = F32(0)
    x = np.arange(n, dtype=F32) * r
    prod = [F64(c) * np.power(x.astype(F64), e) for e in EXPONENTS]
    real = np.array([p.astype(F32) for p in prod])
    integer = np.array([np.floor(p).astype(np.uint16) for p in prod])
    return integer, real


def incremental(first, step, growth, n):
    """first, first + step, first + 2 step + growth, ... summed one term at a time."""
    steps = np.empty((len(first), n), dtype=F64)
    steps[:, 0] = first
    if n > 1:
        inc = np.empty((len(first), n - 1), dtype=F64)
        inc[:, 0] = step
        inc[:, 1:] = growth[:, None] if np.ndim(growth) else growth
        steps[:, 1:] = np.cumsum(inc, axis=1)
    return np.cumsum(steps, axis=1)


def level16(v):
    t = np.trunc(v)
    return np.clip(np.nan_to_num(t, nan=0.0), 0, 65535).astype(np.int64)


def level_stats(src, tgt, n):
    s = F32(n) * F32(0.00390625)
    a = src.ravel().astype(F32)
    b = tgt.ravel().astype(F32)
    if s > 1:
        la, lb = level16(a * s), level16(b * s)
    else:
        la, lb = level16(a), level16(b)
    i = np.minimum(la, n - 1)
    sums = np.zeros(n, dtype=F32)
    counts = np.zeros(n, dtype=F32)
    np.add.at(sums, i, lb.astype(F32))
    np.add.at(counts, i, F32(1))
    with np.errstate(invalid="ignore", divide="ignore"):
        means = np.where(counts != 0, sums / counts, F32(0)).astype(F32)
    return counts, means


def fit(src, tgt, n):
    counts, means = level_stats(src, tgt, n)
    ni = counts.astype(F64)
    mi = means.astype(F64)
    C = incremental(ni * (mi * mi), ni * (1.0 - 2.0 * mi), 2.0 * ni, n).astype(F32)
    G, g = gamma_tables(n)
    best, best_cost = 0, None
    for k in range(6):
        cost = np.cumsum(C[np.arange(n), np.minimum(G[k], n - 1)].astype(F64))[-1]
        if best_cost is None or cost < best_cost:
            best, best_cost = k, cost
    gk = g[best].astype(F64)
    pull = incremental(0.1 * gk * gk, 0.1 * (1.0 - 2.0 * gk), 0.2, n)
    C = (C.astype(F64) + pull).astype(F32)
    prev = C[0].copy()
    back = np.zeros((n, n), dtype=np.int64)
    idx = np.arange(n)
    for i in range(1, n):
        low = np.minimum.accumulate(prev)
        new = np.empty(n, dtype=bool)
        new[0] = True
        new[1:] = prev[1:] < low[:-1]
        back[i] = np.maximum.accumulate(np.where(new, idx, 0))
        prev = (low + C[i]).astype(F32)
    out = np.empty(n, dtype=np.int64)
    j = int(np.argmin(prev))
    out[n - 1] = j
    for i in range(n - 1, 0, -1):
        j = int(back[i, j])
        out[i - 1] = j
    return out, counts, means


def fit_check(src, tgt, n, curve):
    from sklearn.isotonic import IsotonicRegression

    ours, counts, means = fit(src, tgt, n)
    bad = np.nonzero(ours != curve)[0]
    if len(bad):
        i = bad[0]
        raise SystemExit("entry %d: model %d, toolkit %d (%d differ)" % (i, ours[i], curve[i], len(bad)))
    if np.any(np.diff(curve) < 0):
        raise SystemExit("the fitted curve decreases")
    used = counts > 0
    x = np.nonzero(used)[0].astype(F64)
    w = counts[used].astype(F64)
    y = means[used].astype(F64)
    iso = IsotonicRegression().fit(x, y, sample_weight=w).predict(x)
    optimum = float(np.sum(w * (iso - y) ** 2))
    cost = float(np.sum(w * (curve[used].astype(F64) - y) ** 2))
    if cost < optimum * (1 - 1e-9) - 1e-6:
        raise SystemExit("data cost %.6f below the isotonic optimum %.6f" % (cost, optimum))
    print("ok cost %.3f optimum %.3f" % (cost, optimum))


def tiles(image, x, y, w, h, kind):
    from PIL import Image
    from scipy import ndimage

    grey = np.asarray(Image.open(image).convert("L"), dtype=F32)
    src = grey[y:y + h, x:x + w]
    if kind == "invert":
        tgt = F32(255) - src
    else:
        blur = ndimage.gaussian_filter(src.astype(F64), 3.0)
        tgt = np.clip((blur - blur.mean()) * 1.6 + 128.0, 0, 255.5).astype(F32)
    return src, tgt


def decode(data, sizes):
    out = []
    p = 0
    for n in sizes:
        value, vals = 0, []

        def add(step):
            nonlocal value
            if len(vals) >= n:
                raise SystemExit("a record runs past the curve's end")
            value += step
            vals.append(value)

        while len(vals) < n:
            h = data[p]
            p += 1
            if h & 1:
                for _ in range(((h >> 1) & 31) + 1):
                    add(h >> 6)
            elif h & 2 or h & 4:
                bits = 1 if h & 2 else 2
                count = (h >> (bits + 1)) + 1
                per = 8 // bits
                nbytes = (count + per - 1) // per
                assert nbytes == (h // 32) + 1
                for b in range(nbytes):
                    d = data[p]
                    p += 1
                    for k in range(per):
                        if b * per + k < count:
                            add((d >> (k * bits)) & ((1 << bits) - 1))
            elif h & 8:
                add(h >> 4)
            else:
                add((h >> 4) * 256 + data[p])
                p += 1
        out.extend(vals)
    if p != len(data):
        raise SystemExit("%d bytes left after the last curve" % (len(data) - p))
    return np.array(out, dtype="<i4")


def low_byte(v):
    return np.trunc(np.nan_to_num(v, nan=0.0)).astype(np.int64) & 0xFF


def draw(src, grid, sx, sy):
    h, w = src.shape
    th = int(np.floor(h / sy + 0.5))
    tw = int(np.floor(w / sx + 0.5))
    low = low_byte(src)
    out = low.astype(F32)
    if tw == 0 or th == 0:
        return out
    q = np.arange(tw)
    i = q * 256 // tw
    for ty in range(sy):
        for tx in range(sx):
            curve = grid[ty, tx]
            hh = curve[i].astype(F64)
            m = np.where(i >= 255, 256.0, curve[np.minimum(i + 1, len(curve) - 1)].astype(F64))
            cols = tx * tw + q
            for r in range(th):
                row = ty * th + r
                if row >= h:
                    break
                f = float(((th - r - 1) * 256) // th)
                on = (hh <= f) & (f <= m) & (cols < w)
                c = cols[on]
                out[row, c] = np.where(low[row, c] <= 128, 255, 0)
    return out


def main(argv):
    cmd = argv[1]
    if cmd == "tiles":
        x, y, w, h = (int(v) for v in argv[3:7])
        src, tgt = tiles(argv[2], x, y, w, h, argv[9])
        np.ascontiguousarray(src, dtype="<f4").tofile(argv[7])
        np.ascontiguousarray(tgt, dtype="<f4").tofile(argv[8])
    elif cmd == "fit":
        w, h, n = int(argv[4]), int(argv[5]), int(argv[6])
        curve = np.fromfile(argv[7], dtype="<i4").astype(np.int64)
        fit_check(read_plane(argv[2], w, h), read_plane(argv[3], w, h), n, curve)
    elif cmd == "gamma":
        integer, real = gamma_tables(int(argv[2]))
        integer.astype("<u2").tofile(argv[3])
        real.astype("<f4").tofile(argv[4])
    elif cmd == "decode":
        data = open(argv[2], "rb").read()
        sizes = np.fromfile(argv[3], dtype="<i4")
        decode(data, sizes).tofile(argv[4])
    elif cmd == "draw":
        w, h, n, sx, sy = (int(v) for v in (argv[3], argv[4], argv[6], argv[7], argv[8]))
        grid = np.fromfile(argv[5], dtype="<i4").reshape(sy, sx, n)
        np.ascontiguousarray(draw(read_plane(argv[2], w, h), grid, sx, sy), dtype="<f4").tofile(argv[9])
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv)
