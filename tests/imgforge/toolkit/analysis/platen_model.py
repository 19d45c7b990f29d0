#!/usr/bin/env python3
"""Models of the platen analysis stages, typed from their descriptions, on generated planes,
masks and outlines.

Kinds of case (all integers little-endian int32, reals float64):
  fill      "in" three planes (W x H bytes each); "mask" the mask after the background fill
            with its retries (0 background, 255 items), "tolerance" the minimum tolerance it
            ended with, ok 1 or 0 (no fill spanned 90 % within tolerance 13).
  open      "in" a mask; "out" after the opening of size 3 (clipped box minimum over the
            4 x 4 block ending at the pixel, then maximum over the one starting there, the
            last 4 rows all the maximum of the last 4). Checked against scipy.ndimage's
            grey erosion and dilation away from the clipped edges.
  trace     "in" a mask; "outlines" for each outline in list order its point count and
            points (x, y); the blob count from scipy.ndimage.label of the mask is "blobs".
  segments  "outline" points; "directions" per thinned point; "counts" points per segment.
  polygon   "a" and "b" polygons; area_a, area_b, overlap.
  box       "segments" (count, then count x (n, points)); reference index s and t (-1 for
            none); "rect" corners (8 ints); "values" width, height, angle, fit; "corners"
            the corner angle of each segment (NaN for parallel lines).

Usage: platen_model.py CASEFILE
"""
import math
import os
import sys

import numpy as np
from scipy import ndimage

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402

PI = 3.1415926
STEPS = [(0, -1), (-1, -1), (-1, 0), (-1, 1), (0, 1), (1, 1), (1, 0), (1, -1)]


def i32(values):
    return np.asarray(values, dtype="<i4").tobytes()


def f64(values):
    return np.asarray(values, dtype="<f8").tobytes()


# ---------------- background fill ----------------

def fill_once(planes, min_tol):
    c_, H, W = planes.shape
    sx, sy = W - 4, H - 4
    block = planes[:, sy - 1:sy + 2, sx - 1:sx + 2].reshape(3, 9).astype(np.float64)
    mean = block.mean(axis=1)
    dev = np.sqrt(np.maximum(0.0, (block * block).mean(axis=1) - mean * mean))
    tol = [max(2.66 * dev[c] * 1.0, float(min_tol)) for c in range(3)]
    lo = [0.0 * mean[c] for c in range(3)]
    hi = [2.5 * mean[c] for c in range(3)]
    mask = np.full((H, W), 255, np.uint8)
    visited = np.zeros((H, W), bool)
    left, top, right, bottom = W, H, 0, 0
    stack = [(sx, sy, [int(m + 0.5) for m in mean])]
    while stack:
        x, y, m = stack.pop()
        if visited[y, x]:
            continue
        visited[y, x] = True
        v = [int(planes[c, y, x]) for c in range(3)]
        if not all(abs(v[c] - m[c]) < tol[c] for c in range(3)):
            continue
        mask[y, x] = 0
        left, right, top, bottom = min(left, x), max(right, x), min(top, y), max(bottom, y)
        nm = []
        for c in range(3):
            u = m[c] + (v[c] - m[c]) / 5.0
            nm.append(int(u + 0.5) if lo[c] <= u <= hi[c] else m[c])
        for nx, ny in ((x - 1, y), (x + 1, y), (x, y - 1), (x, y + 1)):
            if 0 <= nx < W and 0 <= ny < H and not visited[ny, nx]:
                stack.append((nx, ny, nm))
    if right < left:
        return mask, (W, H, 0, 0)
    return mask, (left, top, right - left + 1, bottom - top + 1)


def find_background(planes):
    _, H, W = planes.shape
    tol = 5
    for attempt in range(9):
        if attempt:
            tol += 1
        mask, box = fill_once(planes, tol)
        if box[2] > 0.9 * W or box[3] > 0.9 * H:
            return mask, tol, 1
    return mask, tol, 0


# ---------------- opening ----------------

def erode(m, k):
    H, W = m.shape
    out = np.empty_like(m)
    for y in range(H):
        for x in range(W):
            out[y, x] = m[max(0, y - k):y + 1, max(0, x - k):x + 1].min()
    return out


def dilate(m, k):
    H, W = m.shape
    h = np.empty_like(m)
    for x in range(W):
        h[:, x] = m[:, x:x + k + 1].max(axis=1)
    out = np.empty_like(m)
    for y in range(H):
        out[y] = h[y:y + k + 1].max(axis=0)
    last = h[max(0, H - 1 - k):].max(axis=0)
    out[max(0, H - 1 - k):] = last
    return out


def opening(m, k=3):
    e = erode(m, k)
    # Away from the clipped top and left edges the erosion is scipy's over a 4 x 4 block
    # whose origin puts the pixel at its bottom-right.
    ref = ndimage.grey_erosion(m, size=(k + 1, k + 1), origin=((k + 1) // 2 - 1, (k + 1) // 2 - 1))
    assert (e[k:, k:] == ref[k:, k:]).all()
    return dilate(e, k)


# ---------------- outlines ----------------

def trace(mask, x0, y0):
    H, W = mask.shape
    out = [(x0, y0)]
    x, y, d = x0, y0, 2
    for _ in range(8 * W * H + 16):
        k = -1
        for p in range(1, 9):
            dd = (d + p) % 8
            nx, ny = x + STEPS[dd][0], y + STEPS[dd][1]
            if 0 <= nx < W and 0 <= ny < H and mask[ny, nx] == 255:
                k = dd
                break
        if k < 0:
            break
        x, y = x + STEPS[k][0], y + STEPS[k][1]
        d = (k + 4) % 8
        if (x, y) == (x0, y0):
            break
        out.append((x, y))
    return out


def erase(mask, outline):
    rows = {}
    for x, y in outline:
        lo, hi = rows.get(y, (x, x))
        rows[y] = (min(lo, x), max(hi, x))
    for y, (lo, hi) in rows.items():
        mask[y, lo:hi + 1] = 0


def outlines(mask):
    m = mask.copy()
    found = []
    H, W = m.shape
    for y in range(H):
        for x in range(W):
            if m[y, x] == 255:
                o = trace(m, x, y)
                erase(m, o)
                found.append(o)
    return found[::-1]


def atan2deg(y, x):
    if x == 0:
        return -90.0 if y < 0 else 90.0
    a = math.atan2(y, x) * 57.295780490442965
    if a > 90:
        a -= 180
    elif a < -90:
        a += 180
    return a


def direction(pts):
    p = np.asarray(pts, np.float64)
    n = len(p)
    mx, my = p[:, 0].sum() / n, p[:, 1].sum() / n
    vx = (p[:, 0] ** 2).sum() / n - mx * mx
    vy = (p[:, 1] ** 2).sum() / n - my * my
    cov = (p[:, 0] * p[:, 1]).sum() / n - mx * my
    return atan2deg(cov, vx) if abs(cov) <= abs(vx) else atan2deg(vy, cov)


def alike(a, b, tol=7.0):
    if a > 0 and b < 0:
        return a - b <= tol or 180 - (a - b) <= tol
    if a < 0 and b > 0:
        return b - a <= tol or 180 - (b - a) <= tol
    return abs(a - b) <= tol


def segments(outline):
    pts = outline[::3]
    n = len(pts)
    dirs = [direction([pts[(i + k) % n] for k in range(-3, 4)]) for i in range(n)]
    counts = []
    for i in range(n):
        if i == 0 or not alike(dirs[i], dirs[i - 1]):
            counts.append(0)
        counts[-1] += 1
    return dirs, counts


# ---------------- polygons and the rotated box ----------------

def spans(poly):
    ys = [p[1] for p in poly]
    xs = [p[0] for p in poly]
    y0 = min(ys)
    left = {y: max(xs) for y in range(y0, max(ys) + 1)}
    right = {y: min(xs) for y in range(y0, max(ys) + 1)}

    def widen(y, x):
        left[y] = min(left[y], x)
        right[y] = max(right[y], x)

    for i in range(len(poly)):
        (xa, ya), (xb, yb) = poly[i], poly[(i + 1) % len(poly)]
        if ya == yb:
            widen(ya, xa)
            widen(ya, xb)
            continue
        dx = abs(xb - xa) * (1 if xb >= xa else -1)
        n = abs(yb - ya) + 1
        s = 1 if yb > ya else -1
        for k in range(n):
            widen(ya + s * k, xa + int(dx / n * k + 0.5))
    return left, right


def area(poly):
    left, right = spans(poly)
    return sum(right[y] - left[y] + 1 for y in left)


def overlap(pa, pb):
    la, ra = spans(pa)
    lb, rb = spans(pb)
    o = 0
    for y in la:
        if y in lb:
            lo, hi = max(la[y], lb[y]), min(ra[y], rb[y])
            if hi >= lo:
                o += hi - lo + 1
    return o


def seg_mean(pts):
    p = np.asarray(pts, np.float64)
    return p[:, 0].sum() / len(p), p[:, 1].sum() / len(p)


def corner(s, t):
    ds, dt = direction(s), direction(t)
    sv, tv = abs(ds) == 90, abs(dt) == 90
    ms, mt = math.tan(ds * PI / 180), math.tan(dt * PI / 180)
    (sx, sy), (tx, ty) = seg_mean(s), seg_mean(t)
    if (sv and tv) or (not sv and not tv and ms == mt):
        return float("nan")
    if sv:
        x, y = sx, ty + mt * (sx - tx)
    elif tv:
        x, y = tx, sy + ms * (tx - sx)
    else:
        b = sy - ms * sx
        x = ((ty - mt * tx) - b) / (ms - mt)
        y = ms * x + b
    kx, ky = x + 0.5, y + 0.5
    ux, uy, vx, vy = sx - kx, sy - ky, tx - kx, ty - ky
    nn = math.hypot(ux, uy) * math.hypot(vx, vy)
    if not nn > 0:
        return float("nan")
    return abs(math.asin(max(-1.0, min(1.0, (ux * vy - vx * uy) / nn)))) * 180 / PI


def box(segs, s, t):
    a = direction(segs[s])
    if a > 45:
        a -= 90
    elif a < -45:
        a += 90
    th = a * PI / 180
    c, sn = math.cos(th), math.sin(th)
    allp = [p for seg in segs for p in seg]
    xr = [c * x + sn * y for x, y in allp]
    yr = [c * y - sn * x for x, y in allp]
    x0, x1 = min(xr + [100000]), max(xr + [-100000])
    y0, y1 = min(yr + [100000]), max(yr + [-100000])
    cs = [(x0 + 1, y0 + 1), (x0 + 1, y1 - 1), (x1 - 1, y1 - 1), (x1 - 1, y0 + 1)]
    corners = []
    for u, v in cs:
        corners += [int(c * u - sn * v + 0.5), int(sn * u + c * v + 0.5)]
    on = 0
    for k in [s] + ([t] if t >= 0 else []):
        for x, y in segs[k]:
            u, v = c * x + sn * y, c * y - sn * x
            if min(abs(u - x0), abs(u - x1), abs(v - y0), abs(v - y1)) < 3:
                on += 1
    fit = on / (len(segs[s]) + (len(segs[t]) if t >= 0 else 0))
    return corners, [x1 - x0, y1 - y0, th * 180 / PI, fit]


# ---------------- scenes ----------------

def rotated_rect_mask(W, H, cx, cy, w, h, deg, value=255, into=None):
    m = into if into is not None else np.zeros((H, W), np.uint8)
    yy, xx = np.mgrid[0:H, 0:W]
    t = math.radians(deg)
    u = (xx - cx) * math.cos(t) + (yy - cy) * math.sin(t)
    v = -(xx - cx) * math.sin(t) + (yy - cy) * math.cos(t)
    m[(abs(u) <= w / 2) & (abs(v) <= h / 2)] = value
    return m


def fill_case(name, planes):
    mask, tol, ok = find_background(planes)
    _, H, W = planes.shape
    return opcases.Case(name=name, kind="fill", width=W, height=H, tolerance=tol, ok=ok,
                        data={"in": planes.tobytes(), "mask": mask.tobytes()})


def main():
    rng = np.random.default_rng(128)
    made = []

    # Fills: a noisy platen with two items, a plain one, a shaded one whose running means
    # must follow it, and an item over the seed.
    W, H = 90, 70
    base = np.clip(rng.normal(200, 3, size=(3, H, W)), 0, 255).astype(np.uint8)
    p = base.copy()
    p[:, 10:30, 8:40] = np.array([60, 90, 30], np.uint8)[:, None, None]
    item = rotated_rect_mask(W, H, 60, 45, 20, 14, 12)
    p[0][item > 0], p[1][item > 0], p[2][item > 0] = 120, 40, 160
    made.append(fill_case("noisy platen, two items", p))
    made.append(fill_case("plain platen", np.full((3, 40, 50), 180, np.uint8)))
    ramp = np.tile(np.linspace(90, 230, W), (H, 1))
    shaded = np.stack([ramp, ramp * 0.9, ramp * 0.8]).astype(np.uint8)
    shaded[:, 20:40, 20:50] = 20
    made.append(fill_case("shaded platen", shaded))
    over = base.copy()
    over[:, H - 30:H, W - 30:W] = 40
    made.append(fill_case("item over the seed", over))
    speckled = np.clip(rng.normal(150, 6, size=(3, 40, 60)), 0, 255).astype(np.uint8)
    made.append(fill_case("speckled platen", speckled))

    # Openings: the 3 x 3 and 5 x 5 specks, a bridge, items at the edges, random masks.
    m = np.zeros((30, 40), np.uint8)
    m[4:7, 4:7] = 255
    m[10:15, 20:25] = 255
    m[20:28, 2:12] = 255
    m[23, 12:30] = 255
    m[20:28, 30:38] = 255
    made.append(opcases.Case(name="specks and a bridge", kind="open", width=40, height=30,
                             data={"in": m.tobytes(), "out": opening(m).tobytes()}))
    e = np.zeros((12, 13), np.uint8)
    e[0:5, 0:5] = 255
    e[8:12, 9:13] = 255
    e[6:12, 0:3] = 255
    made.append(opcases.Case(name="items at the edges", kind="open", width=13, height=12,
                             data={"in": e.tobytes(), "out": opening(e).tobytes()}))
    for k, (w, h) in enumerate([(31, 17), (33, 3), (1, 9), (16, 16)]):
        r = np.where(rng.random((h, w)) < 0.6, 255, 0).astype(np.uint8)
        made.append(opcases.Case(name="random %dx%d" % (w, h), kind="open", width=w, height=h,
                                 data={"in": r.tobytes(), "out": opening(r).tobytes()}))

    # Traces: blobs first found at rows 10, 50, 200; a blob enclosed by a ring; a lone
    # pixel; a turned card; shapes touching the edges.
    def trace_case(name, mask):
        os_ = outlines(mask)
        flat = []
        for o in os_:
            flat.append(len(o))
            for x, y in o:
                flat += [x, y]
        _, blobs = ndimage.label(mask > 0, structure=np.ones((3, 3)))
        H_, W_ = mask.shape
        return opcases.Case(name=name, kind="trace", width=W_, height=H_, blobs=blobs,
                            data={"in": mask.tobytes(), "outlines": i32(flat)})

    t = np.zeros((230, 60), np.uint8)
    t[10:20, 5:25] = 255
    t[50:70, 30:50] = 255
    t[200:220, 10:40] = 255
    made.append(trace_case("rows 10, 50 and 200", t))
    ring = np.zeros((40, 40), np.uint8)
    ring[5:35, 5:35] = 255
    ring[10:30, 10:30] = 0
    ring[15:25, 15:25] = 255
    made.append(trace_case("a blob inside a ring", ring))
    lone = np.zeros((9, 9), np.uint8)
    lone[4, 4] = 255
    made.append(trace_case("a lone pixel", lone))
    card = rotated_rect_mask(120, 100, 60, 50, 70, 40, -12)
    made.append(trace_case("a turned card", card))
    edge = np.zeros((20, 30), np.uint8)
    edge[0:8, 0:10] = 255
    edge[12:20, 22:30] = 255
    edge[5, 15:18] = 255
    made.append(trace_case("shapes on the edges", edge))

    # Segments of turned cards' outlines, including edges near the vertical.
    for deg in (0, 10, -15, 44, 88):
        cm = rotated_rect_mask(200, 160, 100, 80, 110, 70, deg)
        o = outlines(cm)[0]
        dirs, counts = segments(o)
        flat = []
        for x, y in o:
            flat += [x, y]
        made.append(opcases.Case(name="card at %d degrees" % deg, kind="segments", points=len(o),
                                 data={"outline": i32(flat), "directions": f64(dirs), "counts": i32(counts)}))

    # Polygons: squares, triangles, a turned square.
    polys = [
        ("two squares", [(0, 0), (9, 0), (9, 9), (0, 9)], [(5, 5), (14, 5), (14, 14), (5, 14)]),
        ("a triangle on a square", [(0, 0), (20, 0), (0, 20)], [(0, 0), (10, 0), (10, 10), (0, 10)]),
        ("apart", [(0, 0), (3, 0), (3, 3)], [(10, 10), (12, 10), (12, 15)]),
        ("turned square", [(10, 0), (20, 10), (10, 20), (0, 10)], [(5, 5), (15, 5), (15, 15), (5, 15)]),
        ("steep triangle", [(3, 0), (4, 30), (0, 17)], [(0, 0), (4, 0), (4, 30), (0, 30)]),
    ]
    for name, a, b in polys:
        made.append(opcases.Case(name=name, kind="polygon", area_a=area(a), area_b=area(b), overlap=overlap(a, b),
                                 data={"a": i32([v for p_ in a for v in p_]), "b": i32([v for p_ in b for v in p_])}))

    # Boxes: the segments of turned cards, referenced by their longest segment and the
    # pair at a corner.
    for deg in (0, 10, -7, 30):
        cm = rotated_rect_mask(240, 200, 120, 100, 130, 80, deg)
        o = outlines(cm)[0]
        pts = o[::3]
        dirs, counts = segments(o)
        segs, at = [], 0
        for c in counts:
            segs.append(pts[at:at + c])
            at += c
        segs = [s for s in segs if len(s) >= 5]
        longest = max(range(len(segs)), key=lambda i: len(segs[i]))
        flat = [len(segs)]
        for s in segs:
            flat.append(len(s))
            for x, y in s:
                flat += [x, y]
        cs = [corner(segs[i], segs[(i + 1) % len(segs)]) for i in range(len(segs))]
        for s_, t_ in ((longest, -1), (longest, (longest + 1) % len(segs))):
            corners, values = box(segs, s_, t_)
            made.append(opcases.Case(name="box at %d degrees, %d %d" % (deg, s_, t_), kind="box", s=s_, t=t_,
                                     data={"segments": i32(flat), "rect": i32(corners), "values": f64(values),
                                           "corners": f64(cs)}))
    opcases.write(sys.argv[1], made)


if __name__ == "__main__":
    main()
