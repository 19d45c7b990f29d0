#!/usr/bin/env python3
"""Model of jpecmseg, typed from its rules in NumPy: the histogram threshold at the valley
after the peak (bins outside 0 .. 255 count 0 and are not flattened; the search stops at
255), the labelling (left, upper-left, upper, then upper-right; only a pixel that took its
left or upper-left label joins its upper-right one; the first row looks left, the first
column up then up-right, the last column left, up-left then up), the region records with
their transitions and runs, the classes in single precision, LargeText absorbing later
Text inside it, and the second segmentation inside regions over half the map (whose pixels
are tagged Other first, so the second histogram counts them).

Usage: jpecmseg_model.py CASEFILE          generated maps
       jpecmseg_model.py --judge IN OUT    maps a test wrote ("in", "width", "lines")

Each case: "width", "lines", "in" the map; the model adds "out", the tag plane at the map's
size, or "error" when a limit is passed.
"""
import os
import random
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402

WEIGHTS = (-17, -33, -40, -28, 0, 28, 40, 33, 17)
f32 = np.float32


class Limit(Exception):
    pass


def threshold(vals, counted):
    hist = np.bincount(vals[counted].ravel(), minlength=256).astype(np.int64)
    mode = int(np.argmax(hist[:255]))
    for b in range(mode - 4, mode):
        if b >= 0:
            hist[b] = hist[mode]
    t = mode
    while t < 255:
        s = 0
        for j, w in enumerate(WEIGHTS):
            b = t - 4 + j
            if 0 <= b <= 255:
                s += w * int(hist[b])
        if s >= 0:
            break
        t += 1
    return np.where(vals > t, vals, 0).astype(np.uint8)


def label(v):
    rows, cols = v.shape
    lab = np.zeros((rows, cols), dtype=np.int64)
    parent = list(range(2501))

    def root(a):
        while parent[a] != a:
            a = parent[a]
        return a

    def join(a, b):
        a, b = root(a), root(b)
        if a != b:
            parent[max(a, b)] = min(a, b)

    nxt = 1
    for r in range(rows):
        for c in range(cols):
            if v[r, c] == 0:
                continue
            left = lab[r, c - 1] if c > 0 else 0
            got = 0
            if r == 0:
                got = left
            elif c == 0:
                got = lab[r - 1, c] or (lab[r - 1, c + 1] if c + 1 < cols else 0)
            elif c == cols - 1:
                got = left or lab[r - 1, c - 1] or lab[r - 1, c]
            else:
                ur = lab[r - 1, c + 1]
                if left or lab[r - 1, c - 1]:
                    got = left or lab[r - 1, c - 1]
                    if ur and ur != got:
                        join(got, ur)
                else:
                    got = lab[r - 1, c] or ur
            if got == 0:
                if nxt > 2498:
                    raise Limit("QE-09: QEngJpEcmSeg: Maximum number of primitives exceeded")
                got = nxt
                nxt += 1
            lab[r, c] = got
    for r in range(rows):
        for c in range(cols):
            if lab[r, c]:
                lab[r, c] = root(lab[r, c])
    return lab


def build(v, lab):
    rows, cols = v.shape
    objs, rec = [], {}
    for r in range(rows):
        for c in range(cols):
            l_ = lab[r, c]
            if not l_:
                continue
            if l_ not in rec:
                if len(objs) + 1 >= 1500:
                    raise Limit("QE-09: QEngJpEcmSeg: Maximum number of objects exceeded")
                objs.append(dict(top=r, bottom=r, left=c, right=c, pixels=0, sum=0))
                rec[l_] = len(objs)
            o = objs[rec[l_] - 1]
            o["top"], o["bottom"] = min(o["top"], r), max(o["bottom"], r)
            o["left"], o["right"] = min(o["left"], c), max(o["right"], c)
            o["pixels"] += 1
            o["sum"] += int(v[r, c])
    nz = v != 0
    for o in objs:
        box = nz[o["top"]:o["bottom"] + 1, o["left"]:o["right"] + 1]
        o["transitions"] = int((box[1:] != box[:-1]).sum())
        starts = box.copy()
        starts[:, 1:] &= ~box[:, :-1]
        o["runs"] = int(starts.sum())
    ids = np.zeros_like(lab)
    for l_, k in rec.items():
        ids[lab == l_] = k
    return objs, ids


def classify(o):
    H, W = o["bottom"] - o["top"] + 1, o["right"] - o["left"] + 1
    m = f32(o["sum"]) / f32(o["pixels"])
    l_ = f32(o["sum"]) / f32(W * H)
    ob = f32(o["pixels"]) / f32(o["runs"])
    r = f32(o["transitions"]) / f32(W) / f32(H)
    if H < 3 and W < 10:
        return 11
    if 3 <= H <= 8 and l_ > 45:
        return 2
    if H >= 9 and W > 3 and ob > 2.9 and m > 100 and r > 0.19 and l_ > 20:
        return 2
    if 9 <= H < 40 and W > 5 and ob < 8 and m < 125 and r < 0.27 and l_ > 20:
        return 3
    if H > 10 and W > 10 and m > 80 and l_ > 70:
        return 7
    if H > 10 and W > 10 and m > 100 and l_ < 40 and ob < 4:
        return 9
    if H > 6 and W > 6 and l_ / m > 0.5:
        return 5
    return 10


def segment_area(v):
    lab = label(v)
    objs, ids = build(v, lab)
    for o in objs:
        o["class"] = classify(o)
    for i, o in enumerate(objs):
        if o["class"] != 3:
            continue
        for p in objs[i + 1:]:
            if p["class"] == 2 and p["top"] >= o["top"] and p["bottom"] <= o["bottom"] and \
                    p["left"] >= o["left"] and p["right"] <= o["right"]:
                p["class"] = 3
    return objs, ids


def render(objs, ids):
    table = np.array([0] + [o["class"] for o in objs], dtype=np.uint8)
    return table[ids]


def segment(m):
    rows, cols = m.shape
    v = threshold(m, np.ones_like(m, dtype=bool))
    objs, ids = segment_area(v)
    plane = render(objs, ids)
    for k, o in enumerate(objs, start=1):
        H, W = o["bottom"] - o["top"] + 1, o["right"] - o["left"] + 1
        t, b, l_, r = o["top"], o["bottom"] + 1, o["left"], o["right"] + 1
        if H > rows // 2 and W > cols // 2 and o["class"] != 10:
            o["class"] = 10
            sub = plane[t:b, l_:r]
            sub[ids[t:b, l_:r] == k] = 10
        if o["class"] != 10 or H <= 20 or W <= 20:
            continue
        box = m[t:b, l_:r]
        bv = threshold(box, plane[t:b, l_:r] == 10)
        inner, inner_ids = segment_area(bv)
        plane[t:b, l_:r] = render(inner, inner_ids)
    return plane


def judge(c):
    m = np.frombuffer(c.data["in"], dtype=np.uint8).reshape(c.number("lines"), c.number("width"))
    try:
        c.data["out"] = segment(m).tobytes()
    except Limit as e:
        c["error"] = str(e)
        c.data["out"] = b""


def gen_map(rng, W, H):
    m = np.array([rng.choice((2, 2, 2, 2, 2, 2, 2, 0, 1, 3, 6, 9)) for _ in range(W * H)], dtype=np.uint8).reshape(H, W)
    for _ in range(rng.randint(1, 9)):
        h, w = rng.randint(1, max(1, H // 2)), rng.randint(1, max(1, W // 2))
        y, x = rng.randrange(0, H - h + 1), rng.randrange(0, W - w + 1)
        lo = rng.choice([30, 60, 90, 120, 150])
        block = np.array([rng.randrange(lo, min(255, lo + 100)) for _ in range(w * h)], dtype=np.uint8)
        if rng.random() < 0.4:
            block[np.array([rng.random() < 0.3 for _ in range(w * h)])] = 0
        m[y:y + h, x:x + w] = block.reshape(h, w)
    return m


def main():
    if sys.argv[1] == "--judge":
        cases = opcases.read(sys.argv[2])
        for c in cases:
            judge(c)
        opcases.write(sys.argv[3], cases)
        return
    rng = random.Random(122)
    cases = []
    for k in range(40):
        W, H = rng.randint(1, 70), rng.randint(1, 60)
        m = gen_map(rng, W, H)
        c = opcases.Case(name=f"generated {k}", width=W, lines=H, data={"in": m.tobytes()})
        judge(c)
        cases.append(c)
    # Every value counted in one bin, a mode below 4 and a map whose valley is never found.
    for name, m in (("one value", np.full((5, 7), 3, np.uint8)),
                    ("mode 1", np.array([[1, 1, 2, 200, 200, 1, 1, 1]] * 4, np.uint8)),
                    ("rising to 255", np.tile(np.arange(0, 256, 5, dtype=np.uint8), (3, 1))),
                    ("1600 regions", np.kron(np.ones((40, 40), np.uint8), np.array([[0, 0], [0, 90]], np.uint8))),
                    ("2500 labels", np.kron(np.ones((50, 50), np.uint8), np.array([[0, 0], [0, 90]], np.uint8)))):
        c = opcases.Case(name=name, width=m.shape[1], lines=m.shape[0], data={"in": m.tobytes()})
        judge(c)
        cases.append(c)
    opcases.write(sys.argv[1], cases)


if __name__ == "__main__":
    main()
