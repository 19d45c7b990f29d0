"""NumPy models of the toolkit's tone curves, run by the curve tests.

    qicurves.py CASES ANSWERS

Each case (tests/support/opcases.py) names its question in "kind". Planes are blocks of
little-endian float32 samples (row after row), curves and grids blocks of int32 entries;
a grid of "sx" x "sy" tiles holds "n" entries a tile.

  tiles    image x y w h target   a grey tile of the sample in block "image" and a target
                                  for it: "blur" (a stretched blur of the tile) or
                                  "invert"; answered with blocks "src" and "tgt"
  fit      src tgt w h n curve    the curve fit's steps in NumPy, compared entry by entry
                                  with curve; then its data cost against scikit-learn's
                                  weighted isotonic optimum; answered with "verdict"
  gamma    n                      the six gamma tables: blocks "int" (uint16), "real"
  decode   stream sizes           the compressed-curve record table read in Python: sizes
                                  holds one int32 entry count per curve; block "out"
  draw     in w h grid n sx sy    a grid's curves drawn over a plane; block "out"
  grey     in w h ch [grid] n sx sy alpha [pre] flags
                                  the grey applier's per-pixel rules in float32 over 8-bit
                                  pixels of ch channels (1 or 3, interleaved); pre is
                                  3 x 256 int32; block "out"
  colour   in w h grid n sx sy flags   the colour applier's (grid: red, green, blue arrays)
  hist     in w h n min max       NumPy's bins (uint32) of a plane by the bin rule; "out"

A model that finds the toolkit's curve wrong, or a record past a curve's end, stops with
a message (a failed run).
"""
import io
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests" / "support"))
import opcases  # noqa: E402

F32 = np.float32
F64 = np.float64
EXPONENTS = (0.5, 0.8, 1.0, 1.2, 1.5, 2.0)


def read_plane(data, w, h):
    return np.frombuffer(data, dtype="<f4").reshape(h, w).copy()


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
    return "ok cost %.3f optimum %.3f" % (cost, optimum)


def tiles(image, x, y, w, h, kind):
    from PIL import Image
    from scipy import ndimage

    grey = np.asarray(Image.open(io.BytesIO(image)).convert("L"), dtype=F32)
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


def u32f(values):
    return values.astype(np.int64).astype(np.uint32).astype(F32)


def clip_byte(v):
    v = np.nan_to_num(v, nan=0.0)
    return np.where(v > 0, np.minimum(v, F32(255)), F32(0)).astype(np.uint8)


def grey_weights(tw, th):
    area = F32(th) * F32(tw)
    dt = F32(th) / F32(th - 1)
    dl = F32(tw) / F32(tw - 1)
    t = np.empty(th, dtype=F32)
    l = np.empty(tw, dtype=F32)
    t[0], l[0] = F32(th), F32(tw)
    for r in range(1, th):
        t[r] = F32(t[r - 1] - dt)
    for j in range(1, tw):
        l[j] = F32(l[j - 1] - dl)
    b = F32(th) - t
    q = F32(tw) - l
    T, B, L, Q = t[:, None], b[:, None], l[None, :], q[None, :]
    return (T * L) / area, (B * L) / area, (T * Q) / area, (B * Q) / area


def luminance_order(r, g, b):
    return (F32(0.299) * r + F32(0.587) * g) + F32(0.114) * b


def paint_luminance(r, g, b):
    return (F32(0.299) * r + F32(0.114) * b) + F32(0.587) * g


def grey_apply(pix, single, grid, alpha, pre, flags):
    h, w = pix.shape[:2]
    out = pix.copy()
    alpha = F32(alpha)
    oma = F32(1) - alpha
    if grid is None or (grid.shape[0] <= 1 and grid.shape[1] <= 1):
        return grey_whole(pix, single, grid, pre, flags)
    sy, sx, n = grid.shape
    k = n >> 8
    tw, th = w // sx, h // sy
    wtl, wbl, wtr, wbr = grey_weights(tw, th)
    left = tw // 2
    bounds = [0, th // 2 + (h % sy) // 2]
    while len(bounds) - 1 < sy:
        bounds.append(bounds[-1] + th)
    bounds.append(h)
    curves = grid.astype(np.int64)
    for band in range(sy + 1):
        middle = band != 0 and band != sy
        top = band - 1 if middle else (0 if band == 0 else sy - 1)
        bottom = band if middle else top
        for y in range(bounds[band], bounds[band + 1]):
            br_ = y - bounds[band]
            if single:
                Y = pix[y].astype(F32)
            else:
                chan = pix[y].astype(np.int64)
                if pre is not None:
                    chan = np.stack([pre[c][chan[:, c]] for c in range(3)], axis=1)
                chan = chan.astype(F32)
                Y = luminance_order(chan[:, 0], chan[:, 1], chan[:, 2])
            idx = np.trunc(Y).astype(np.int64)
            if k != 1:
                idx = idx * k
            Yn = np.empty(w, dtype=F32)
            segs = [(0, left, 0, 0)]
            x = left
            for i in range(1, sx):
                segs.append((x, x + tw, i - 1, i))
                x += tw
            segs.append((x, w, sx - 1, sx - 1))
            for x0, x1, a, b in segs:
                sl = idx[x0:x1]
                j = np.arange(x1 - x0)
                if a == b:
                    T = u32f(curves[top, a][sl])
                    if middle:
                        B_ = u32f(curves[bottom, a][sl])
                        Yn[x0:x1] = wtl[br_, 0] * T + wbl[br_, 0] * B_
                    else:
                        Yn[x0:x1] = T
                else:
                    TL = u32f(curves[top, a][sl])
                    TR = u32f(curves[top, b][sl])
                    if middle:
                        BL = u32f(curves[bottom, a][sl])
                        BR = u32f(curves[bottom, b][sl])
                        Yn[x0:x1] = ((wtl[br_, j] * TL + wbl[br_, j] * BL) + wtr[br_, j] * TR) + wbr[br_, j] * BR
                    else:
                        Yn[x0:x1] = wtl[0, j] * TL + wtr[0, j] * TR
            if k != 1:
                Yn = Yn / F32(k)
            if single:
                out[y] = clip_byte(np.floor(Yn + F32(0.5)))
            else:
                dY = Yn - Y
                with np.errstate(divide="ignore", invalid="ignore"):
                    gain = np.where(Y != 0, Yn / np.where(Y != 0, Y, F32(1)), Yn).astype(F32)
                for c in range(3):
                    cc = chan[:, c]
                    v = (oma * (cc + dY) + (alpha * cc) * gain) + F32(0.5)
                    out[y, :, c] = clip_byte(np.floor(v))
    if flags & 1:
        grey_paint(out, single, curves, tw, th)
    return out


def grey_whole(pix, single, grid, pre, flags):
    out = pix.copy()
    curve = None if grid is None else grid.astype(np.int64).reshape(-1)
    k = 1 if grid is None else grid.shape[2] >> 8
    if single:
        if curve is not None:
            out = np.minimum(curve[pix.astype(np.int64) * k] // k, 255).astype(np.uint8)
        return out
    c = pix.astype(np.int64)
    if pre is not None:
        c = np.stack([pre[i][c[..., i]] for i in range(3)], axis=-1)
    if curve is not None:
        cf = c.astype(F32)
        i = np.trunc((F32(0.114) * cf[..., 2] + F32(0.587) * cf[..., 1]) + F32(0.299) * cf[..., 0]).astype(np.int64)
        d = curve[i * k] // k
        scaled = np.minimum(c * d[..., None] // np.maximum(i, 1)[..., None], 255)
        c = np.where((d != i)[..., None], scaled, c)
    return c.astype(np.uint8)


def grey_paint(out, single, curves, tw, th):
    sy, sx, e = curves.shape
    h = out.shape[0]
    for y in range(min(h, sy * th)):
        ty, r = y // th, y % th
        llo = int((float(th - r - 1) * e) / th)
        lhi = int((float(th - r) * e) / th)
        lhi = max(lhi, llo + 1)
        for tx in range(sx):
            curve = curves[ty, tx]
            for i in range(tw):
                on = i == 0 or i == tw - 1 or r == 0 or r == th - 1
                if not on:
                    jlo = int((float(i) * e) / tw)
                    jhi = min(max(int((float(i + 1) * e) / tw), jlo + 1), e)
                    v = curve[int((float(i - 1) * e) / tw)]
                    on = v < lhi and bool(np.any(curve[jlo:jhi] >= llo))
                if not on:
                    continue
                x = tx * tw + i
                if single:
                    out[y, x] = 0 if out[y, x] >= 129 else 255
                else:
                    p = out[y, x].astype(F32)
                    L = int(paint_luminance(p[0], p[1], p[2]))
                    out[y, x] = 0 if L >= 129 else 255


def colour_apply(pix, grids, flags):
    h, w = pix.shape[:2]
    _, sy, sx, n = grids.shape
    tw = int(np.floor(w / sx + 0.5))
    th = int(np.floor(h / sy + 0.5))
    inv = F32(1) / F32(tw)
    out = pix.copy()
    curves = grids.astype(np.int64)
    bounds = [0, th // 2 + 1]
    while len(bounds) - 1 < sy:
        bounds.append(bounds[-1] + th)
    bounds.append(h)
    for band in range(sy + 1):
        middle = band != 0 and band < sy
        top = band - 1 if middle else (0 if band == 0 else sy - 1)
        bottom = band if middle else top
        for y in range(bounds[band], min(bounds[band + 1], h)):
            v = F32(bounds[band + 1] - y) / F32(th)
            segs = []
            x = 0

            def run(length, a, b):
                nonlocal x
                length = min(length, w - x)
                segs.append((x, x + length, a, b))
                x += length

            run(tw // 2, 0, 0)
            i = 1
            while i < sx and x < w:
                run(tw, i - 1, i)
                i += 1
            if x < w:
                run(w - x, sx - 1, sx - 1)
            for x0, x1, a, b in segs:
                m = x1 - x0
                if m == 0:
                    continue
                for c in range(3):
                    s = pix[y, x0:x1, c].astype(np.int64)
                    TL, TR = u32f(curves[c, top, a][s]), u32f(curves[c, top, b][s])
                    BL, BR = u32f(curves[c, bottom, a][s]), u32f(curves[c, bottom, b][s])
                    if a != b and middle:
                        dt, db = v * inv, (F32(1) - v) * inv
                        wtl = np.cumsum(np.concatenate([[v], np.full(m - 1, -dt, dtype=F32)]).astype(F32), dtype=F32)
                        wbl = np.cumsum(np.concatenate([[F32(1) - v], np.full(m - 1, -db, dtype=F32)]).astype(F32), dtype=F32)
                        wtr = np.cumsum(np.concatenate([[F32(0)], np.full(m - 1, dt, dtype=F32)]).astype(F32), dtype=F32)
                        wbr = np.cumsum(np.concatenate([[F32(0)], np.full(m - 1, db, dtype=F32)]).astype(F32), dtype=F32)
                        r = ((wtl * TL + wbl * BL) + wtr * TR) + wbr * BR
                    elif a != b:
                        hh = np.cumsum(np.concatenate([[F32(1)], np.full(m - 1, -inv, dtype=F32)]).astype(F32), dtype=F32)
                        r = hh * TL + (F32(1) - hh) * TR
                    elif middle:
                        r = v * TL + (F32(1) - v) * BL
                    else:
                        r = TL
                    r = np.where(r > 0, np.trunc(r), 0).astype(np.int64)
                    out[y, x0:x1, c] = (r & 0xFF).astype(np.uint8)
    if flags & 1:
        for y in range(min(h, sy * th)):
            ty, r = y // th, y % th
            level = float(((th - r - 1) * 256) // th)
            for tx in range(sx):
                red = curves[0, ty, tx]
                for j in range(tw):
                    x = tx * tw + j
                    if x >= w:
                        break
                    on = j == 0 or j == tw - 1 or r == 0 or r == th - 1
                    if not on:
                        index = (j * 256) // tw
                        hv = float(red[index])
                        mv = 256.0 if index > 254 else float(red[index + 1])
                        on = hv <= level <= mv
                    if on:
                        p = out[y, x].astype(F32)
                        L = int(paint_luminance(p[0], p[1], p[2]))
                        out[y, x] = 255 if L < 129 else 0
    return out


def histogram(src, n, lo, hi):
    lo, hi = F32(lo), F32(hi)
    scale = F32(n - 1) / (hi - lo)
    b = (src.ravel() - lo) * scale + F32(0.5)
    b = np.nan_to_num(b, nan=0.0, posinf=n, neginf=0)
    idx = np.clip(np.trunc(np.maximum(b, 0)), 0, n - 1).astype(np.int64)
    return np.bincount(idx, minlength=n).astype("<u4")


def answer(case):
    kind, d = case["kind"], case.data

    def num(*keys):
        return [case.number(k) for k in keys]

    def ints(key, *shape):
        return np.frombuffer(d[key], dtype="<i4").reshape(*shape).copy()

    if kind == "tiles":
        src, tgt = tiles(d["image"], *num("x", "y", "w", "h"), case["target"])
        d["src"] = np.ascontiguousarray(src, dtype="<f4").tobytes()
        d["tgt"] = np.ascontiguousarray(tgt, dtype="<f4").tobytes()
    elif kind == "fit":
        w, h, n = num("w", "h", "n")
        curve = np.frombuffer(d["curve"], dtype="<i4").astype(np.int64)
        case["verdict"] = fit_check(read_plane(d["src"], w, h), read_plane(d["tgt"], w, h), n, curve)
    elif kind == "gamma":
        integer, real = gamma_tables(case.number("n"))
        d["int"] = integer.astype("<u2").tobytes()
        d["real"] = real.astype("<f4").tobytes()
    elif kind == "decode":
        d["out"] = decode(d["stream"], np.frombuffer(d["sizes"], dtype="<i4")).tobytes()
    elif kind == "draw":
        w, h, n, sx, sy = num("w", "h", "n", "sx", "sy")
        grid = ints("grid", sy, sx, n)
        d["out"] = np.ascontiguousarray(draw(read_plane(d["in"], w, h), grid, sx, sy), dtype="<f4").tobytes()
    elif kind == "grey":
        w, h, ch, n, sx, sy, flags = num("w", "h", "ch", "n", "sx", "sy", "flags")
        pix = np.frombuffer(d["in"], dtype=np.uint8).reshape((h, w) if ch == 1 else (h, w, 3)).copy()
        grid = ints("grid", sy, sx, n) if "grid" in d else None
        pre = ints("pre", 3, 256).astype(np.int64) if "pre" in d else None
        d["out"] = grey_apply(pix, ch == 1, grid, float(case["alpha"]), pre, flags).tobytes()
    elif kind == "colour":
        w, h, n, sx, sy, flags = num("w", "h", "n", "sx", "sy", "flags")
        pix = np.frombuffer(d["in"], dtype=np.uint8).reshape(h, w, 3).copy()
        d["out"] = colour_apply(pix, ints("grid", 3, sy, sx, n), flags).tobytes()
    elif kind == "hist":
        w, h, n = num("w", "h", "n")
        d["out"] = histogram(read_plane(d["in"], w, h), n, float(case["min"]), float(case["max"])).tobytes()
    else:
        raise SystemExit("unknown kind " + kind)


if __name__ == "__main__":
    opcases.answer_all(answer)
