#!/usr/bin/env python3
"""NumPy model of the clustering crop analysis, written from its description: 4 x 4 cell
features, seeding from the C library's LCG (214013, 2531011, seed 1 per analysis),
clustering passes with merges and reseeds, the final assignment, entropy and scores,
selection, the clean-up (4-connected fill, 8-connected prune), the window and the margin.

Usage: aicinfo_cluster_model.py CASEFILE [CORPUSDIR]

Pages: generated ones (a photograph cut from a corpus JPEG, or a noise texture, on plain
paper, grey and RGB, 256 and 512 square) and the corpus JPEGs made 512 x 512 by
ImageMagick's `convert -resize 512x512!` (skipped when the corpus is absent). Each case
gives size, channels, the arguments it sets ("args", name=value pairs joined by ";"), and
where a photograph was placed its rectangle ("photo": x,y,w,h in pixels); "samples" holds
the page as little-endian int32 in [line][channel][pixel] order; "out" the 32-byte entry
(four little-endian float64).
"""
import io
import math
import os
import subprocess
import sys

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402

DEFAULTS = dict(iterations=10, num_clusters=40, merge_threshold=10.0, cluster_radius=40.0, select_threshold=0.8,
                distance_tuning=0.6, variance_tuning=0.3, mean_tuning=0.7, entropy_weight=0.575,
                area_weight=0.375, center_weight=0.05)
NONE = 99999.0


class Lcg:
    def __init__(self):
        self.state = 1

    def __call__(self):
        self.state = (self.state * 214013 + 2531011) & 0xFFFFFFFF
        return (self.state >> 16) & 0x7FFF


def analyse(page, args):
    """page: (size, size, n) uint8. Returns the window (x, y, w, h)."""
    a = dict(DEFAULTS)
    a.update({k: v for k, v in args.items() if k not in ("border", "tight")})
    size, n = page.shape[0], page.shape[2]
    b = size // 4
    cells = b * b
    blocks = page.reshape(b, 4, b, 4, n).transpose(0, 2, 4, 1, 3).reshape(cells, n, 16).astype(np.float64)
    mean = blocks.sum(axis=2) / 16.0
    var = ((blocks - mean[:, :, None]) ** 2).sum(axis=2) / 16  # exact: multiples of 1/256
    rows = np.arange(cells) // b
    cols = np.arange(cells) % b
    K = int(a["num_clusters"])
    R = cells // K
    rnd = Lcg()
    krow = np.zeros(K, np.int64)
    kcol = np.zeros(K, np.int64)
    kvar = np.zeros((K, n))
    kmean = np.zeros((K, n))

    def reseed(k, r, c):
        krow[k], kcol[k] = r, c
        kvar[k] = var[r * b + c]
        kmean[k] = mean[r * b + c]

    for k in range(K):
        cell = k * R + rnd() % R
        reseed(k, cell // b, cell % b)

    radius, dt = float(a["cluster_radius"]), float(a["distance_tuning"])
    vt, mt = float(a["variance_tuning"]), float(a["mean_tuning"])

    def assign():
        di = krow[None, :].astype(np.float64) - rows[:, None].astype(np.float64)
        dj = kcol[None, :].astype(np.float64) - cols[:, None].astype(np.float64)
        g = np.sqrt(di * di + dj * dj)
        s = np.zeros((cells, K))
        for c in range(n):
            dv = kvar[None, :, c] - var[:, None, c]
            dm = kmean[None, :, c] - mean[:, None, c]
            s = s + (vt * dv * dv + mt * dm * dm)
        d = np.sqrt(s) * (dt + (1 - g / radius) * (1 - dt))
        d = np.where(g > radius, NONE, d)
        best = np.argmin(d, axis=1)
        ok = d[np.arange(cells), best] < NONE
        return np.where(ok, best, -1)

    kcount = np.zeros(K, np.int64)
    for _ in range(int(a["iterations"])):
        who = assign()
        m = who >= 0
        kcount = np.bincount(who[m], minlength=K)
        srow = np.bincount(who[m], weights=rows[m], minlength=K)
        scol = np.bincount(who[m], weights=cols[m], minlength=K)
        changed = False
        for k in range(K):
            if kcount[k] == 0:
                continue
            r, c = int(srow[k]) // int(kcount[k]), int(scol[k]) // int(kcount[k])
            v = np.array([var[who == k, ch].sum() for ch in range(n)]) / kcount[k]
            mu = np.array([mean[who == k, ch].sum() for ch in range(n)]) / kcount[k]
            changed |= r != krow[k] or c != kcol[k] or bool((v != kvar[k]).any()) or bool((mu != kmean[k]).any())
            krow[k], kcol[k], kvar[k], kmean[k] = r, c, v, mu
        for q in range(K):
            for r in range(q + 1, K):
                dr, dc = float(krow[q] - krow[r]), float(kcol[q] - kcol[r])
                if math.sqrt(dr * dr + dc * dc) >= a["merge_threshold"]:
                    continue
                krow[q] = int((krow[q] + krow[r]) / 2)  # C's truncating division
                kcol[q] = int((kcol[q] + kcol[r]) / 2)
                kvar[q] = (kvar[q] + kvar[r]) / 2
                kmean[q] = (kmean[q] + kmean[r]) / 2
                kcount[r] = 0
                nr = rnd() % b
                nc = rnd() % b
                reseed(r, nr, nc)
        if not changed:
            break

    # The final assignment counts on top of the last pass's counts.
    who = assign()
    m = who >= 0
    count = kcount + np.bincount(who[m], minlength=K)
    hist = np.zeros((K, n * 256))
    for ch in range(n):
        idx = who[m] * (n * 256) + ch * 256
        vals = blocks[m, ch, :].astype(np.int64) + idx[:, None]
        hist += np.bincount(vals.ravel(), minlength=K * n * 256).reshape(K, n * 256)
    ent = [0.0] * K
    for k in range(K):
        if count[k] == 0 or not (who == k).any():
            continue
        total = float(count[k]) * n * 16
        e = 0.0
        for v in hist[k]:
            if v != 0:
                p = v / total
                e -= p * math.log2(p)
        ent[k] = e
    e_max = max([0.0] + ent)
    h = b / 2.0
    score = []
    for k in range(K):
        e = ent[k] / e_max if e_max > 0 else 0.0
        dr, dc = krow[k] - h, kcol[k] - h
        score.append(a["entropy_weight"] * e + a["area_weight"] * float(count[k]) / float(cells) +
                     a["center_weight"] * math.sqrt(dr * dr + dc * dc) / (math.sqrt(2.0) * h))
    s_max = max([0.0] + score)
    if s_max > 0:
        score = [s / s_max for s in score]
    sel = np.array([w >= 0 and score[w] >= a["select_threshold"] for w in who], dtype=bool)
    clean_up(sel, b)
    return window(sel, b, size, args)


def clean_up(sel, b):
    def ring(c):
        i, j = divmod(c, b)
        return i == 0 or j == 0 or i == b - 1 or j == b - 1

    def flood(start, want, eight, visited):
        region, stack = [], [start]
        visited[start] = True
        while stack:
            c = stack.pop()
            region.append(c)
            i, j = divmod(c, b)
            for di in (-1, 0, 1):
                for dj in (-1, 0, 1):
                    if (di == 0 and dj == 0) or (not eight and di != 0 and dj != 0):
                        continue
                    ni, nj = i + di, j + dj
                    if 0 <= ni < b and 0 <= nj < b:
                        nb = ni * b + nj
                        if not visited[nb] and sel[nb] == want:
                            visited[nb] = True
                            stack.append(nb)
        return region

    visited = np.zeros(b * b, bool)
    for c in range(b * b):
        if visited[c] or sel[c]:
            continue
        region = flood(c, False, False, visited)
        if not any(ring(x) for x in region) or len(region) < 15:
            sel[region] = True
    visited[:] = False
    for c in range(b * b):
        if visited[c] or not sel[c]:
            continue
        region = flood(c, True, True, visited)
        cut = [x for x in region if ring(x)]
        sel[cut] = False
        if cut:
            for x in region:
                if sel[x]:
                    visited[x] = False
        if len(region) < 4:
            sel[region] = False


def window(sel, b, size, args):
    grid = sel.reshape(b, b)
    rs, cs = np.nonzero(grid.any(axis=1))[0], np.nonzero(grid.any(axis=0))[0]
    if rs.size == 0:
        return (0.0, 0.0, 1.0, 1.0)
    top, bottom, left, right = int(rs[0]), int(rs[-1]), int(cs[0]), int(cs[-1])
    x, y = left * 4.0 / size, top * 4.0 / size
    w, h = (right - left + 1) * 4.0 / size, (bottom - top + 1) * 4.0 / size
    if "border" in args or "tight" in args:
        border = 0.0 if "tight" in args else float(args["border"])
        m = border * max(w, h)
        x, y = max(x - m, 0.0), max(y - m, 0.0)
        w += 2 * m
        if x + w > 1:
            w = 1 - x
        h += 2 * m
        if y + h > 1:
            h = 1 - y
    return (x, y, w, h)


def load(path, size, grey):
    """A corpus JPEG through ImageMagick, as (size, size, n) uint8."""
    kind = "pgm" if grey else "ppm"
    data = subprocess.run(["convert", path, "-resize", f"{size}x{size}!", f"{kind}:-"], check=True,
                          capture_output=True).stdout
    img = np.asarray(Image.open(io.BytesIO(data)))
    return img.reshape(img.shape[0], img.shape[1], 1 if grey else 3)


def make(name, page, args, photo=None):
    size, n = page.shape[0], page.shape[2]
    c = opcases.Case(name=name, size=size, channels=n,
                     args=";".join(f"{k}={v}" for k, v in args.items()))
    if photo is not None:
        c["photo"] = list(photo)
    c.data["samples"] = page.transpose(0, 2, 1).astype("<i4").tobytes()
    c.data["out"] = np.array(analyse(page, args), "<f8").tobytes()
    return c


def paper(size, n, rng):
    return np.clip(rng.normal(236, 2.0, (size, size, n)), 0, 255).astype(np.uint8)


def main():
    corpus = sys.argv[2] if len(sys.argv) > 2 else ""
    rng = np.random.default_rng(212)
    made = []
    # A textured rectangle on flat paper: x 64..191, y 64..127 of 256 is the window
    # 0.25, 0.25, 0.5, 0.25 when found tight.
    flat = np.full((256, 256, 1), 240, np.uint8)
    flat[64:128, 64:192, 0] = rng.integers(0, 256, (64, 128))
    made.append(make("texture block tight", flat, {"tight": 1}, (64, 64, 128, 64)))
    made.append(make("texture block border 0.5", flat, {"border": 0.5}, (64, 64, 128, 64)))
    made.append(make("texture block no margin", flat, {}, (64, 64, 128, 64)))
    made.append(make("texture block iterations 0", flat, {"iterations": 0}, (64, 64, 128, 64)))
    # Texture running off the top edge: its ring cells go.
    edge = np.full((256, 256, 1), 240, np.uint8)
    edge[0:100, 40:200, 0] = rng.integers(0, 256, (100, 160))
    made.append(make("texture at the edge", edge, {"tight": 1}))
    # A frame of texture around a flat hole.
    hole = np.full((512, 512, 3), 240, np.uint8)
    hole[100:400, 120:420] = rng.integers(0, 256, (300, 300, 3))
    hole[180:320, 200:340] = 240
    made.append(make("texture frame with a hole", hole, {"tight": 1}))
    made.append(make("blank page", np.full((256, 256, 1), 255, np.uint8), {}))
    # Photographs cut from the corpus on plain paper.
    photos = [("1555.007.jpg", False), ("lucasta.047.jpg", True), ("w91frag.jpg", True)]
    for size in (256, 512):
        for fname, grey in photos:
            path = os.path.join(corpus, fname)
            if not corpus or not os.path.exists(path):
                continue
            for n in ((1,) if grey else (1, 3)):
                pw, ph = int(size * rng.uniform(0.35, 0.6)), int(size * rng.uniform(0.35, 0.6))
                px, py = int(rng.integers(size // 10, size - pw - size // 10)), int(
                    rng.integers(size // 10, size - ph - size // 10))
                pic = load(path, max(pw, ph), n == 1)[:ph, :pw]
                page = paper(size, n, rng)
                page[py:py + ph, px:px + pw] = pic
                made.append(make(f"{fname} on paper {size} {n}ch", page, {}, (px, py, pw, ph)))
    for fname, grey in photos:
        path = os.path.join(corpus, fname)
        if corpus and os.path.exists(path):
            made.append(make(f"{fname} resized 512", load(path, 512, grey), {}))
            made.append(make(f"{fname} resized 512 border 0.1", load(path, 512, grey), {"border": 0.1}))
    opcases.write(sys.argv[1], made)


if __name__ == "__main__":
    main()
