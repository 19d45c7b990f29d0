#!/usr/bin/env python3
"""SciPy model of the connected-component analysis: scipy.ndimage.label (the 3 x 3
structure, or the cross for "four"), over the window's pixels only, each component's box,
mass and run count, dropped under the minimum width or height, in the order the scan
completes them: by bottom row, then by the x of the component's rightmost run on that row.
ImageMagick's own -connected-components 8 labelling of some pages is kept as an outside
judge of counts and boxes.

Usage: ccinfo_model.py CASEFILE [CORPUS]

Pages: random blobs, thin patterns (diagonals, combs, U shapes, spirals) and, when the
corpus is given, its bilevel scans. "bits" holds the page (1 = black) packed 8 pixels to a
byte, rows of ceil(width / 8) bytes. Each case gives "frame", an optional "window"
(x,y,w,h), "minwidth", "minheight", "four". "out" holds the info entries the analysis must
make (six little-endian int32: x, y, width, height, mass, nruns); "runs" per component in
that order its count of runs and then its runs (left, right) sorted; "magick", for the
pages it judged, ImageMagick's black components (x, y, width, height, area) sorted.
"""
import os
import subprocess
import sys

import numpy as np
from scipy import ndimage

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def components(ink, four=False, window=None, minwidth=1, minheight=1):
    h, w = ink.shape
    x0, y0, ww, wh = window if window else (0, 0, w, h)
    x1, y1 = min(x0 + ww, w), min(y0 + wh, h)
    x0, y0 = max(x0, 0), max(y0, 0)
    sub = ink[y0:y1, x0:x1]
    structure = ndimage.generate_binary_structure(2, 1 if four else 2)
    labels, n = ndimage.label(sub, structure=structure)
    if n == 0:
        return []
    padded = np.pad(sub, ((0, 0), (1, 1)))
    rs, cs = np.nonzero(sub & ~padded[:, :-2])
    _, ce = np.nonzero(sub & ~padded[:, 2:])
    lab = labels[rs, cs]
    nruns = np.bincount(lab, minlength=n + 1)
    mass = np.bincount(labels.ravel(), minlength=n + 1)
    # The rightmost run of the bottom row: the last run in row-major order.
    last = np.zeros(n + 1, np.int64)
    np.maximum.at(last, lab, rs.astype(np.int64) * (sub.shape[1] + 1) + cs)
    order = np.lexsort((ce, cs, lab))
    first_run = np.searchsorted(lab[order], np.arange(n + 2))
    out = []
    for k, (ys, xs) in enumerate(ndimage.find_objects(labels), start=1):
        bw, bh = xs.stop - xs.start, ys.stop - ys.start
        if bw < max(1, min(minwidth, w)) or bh < max(1, min(minheight, h)):
            continue
        mine = order[first_run[k]:first_run[k + 1]]
        runs = list(zip((cs[mine] + x0).tolist(), (ce[mine] + x0).tolist()))
        out.append(dict(key=int(last[k]), box=(xs.start + x0, ys.start + y0, bw, bh), mass=int(mass[k]),
                        runs=runs, nruns=int(nruns[k])))
    out.sort(key=lambda c: c["key"])
    return out


def magick(ink):
    """ImageMagick's black 8-connected components: (x, y, w, h, area), sorted."""
    h, w = ink.shape
    pbm = b"P4\n%d %d\n" % (w, h) + np.packbits(ink.astype(np.uint8), axis=1).tobytes()
    r = subprocess.run(["convert", "pbm:-", "-define", "connected-components:verbose=true",
                        "-define", "connected-components:area-threshold=0",
                        "-connected-components", "8", "null:"], input=pbm, capture_output=True, check=True)
    found = []
    for line in r.stdout.decode().splitlines():
        parts = line.split()
        if len(parts) < 5 or not parts[0].endswith(":"):
            continue
        colour = parts[-1]
        if colour not in ("gray(0)", "black", "srgb(0,0,0)", "#000000"):
            continue
        geo = parts[1]
        size, off = geo.split("+", 1)
        bw, bh = (int(v) for v in size.split("x"))
        bx, by = (int(v) for v in off.split("+"))
        found.append((bx, by, bw, bh, int(parts[3])))
    return sorted(found)


def pack(ink):
    return np.packbits(ink.astype(np.uint8), axis=1).tobytes()


def case(name, ink, frames=(0,), window=None, minwidth=1, minheight=1, four=False, judge=False, **extra):
    c = opcases.Case(name=name, width=ink.shape[1], lines=ink.shape[0], frames=list(frames), minwidth=minwidth,
                     minheight=minheight, four=int(four), **extra)
    if window:
        c["window"] = list(window)
    comps = components(ink, four, window, minwidth, minheight)
    ents, runs = [], []
    for k in comps:
        ents.append(list(k["box"]) + [k["mass"], k["nruns"]])
        runs.append(len(k["runs"]))
        for r in k["runs"]:
            runs.extend(r)
    c.data["bits"] = pack(ink)
    c.data["out"] = np.array(ents, "<i4").reshape(-1).tobytes()
    c.data["runs"] = np.array(runs, "<i4").tobytes()
    if judge:
        c.data["magick"] = np.array(magick(ink), "<i4").reshape(-1).tobytes()
    return c


def thin_patterns():
    pats = {}
    a = np.zeros((40, 70), bool)
    for k in range(30):
        a[5 + k, 3 + k] = True          # falling diagonal
        a[5 + k, 60 - k] = True         # rising diagonal, crosses it
        a[5 + k, 40 + (k % 2)] = True   # zigzag: 8-connected only
    pats["diagonals"] = a
    b = np.zeros((30, 80), bool)
    b[2, 2:78] = True
    b[2:25, 2:78:4] = True              # comb: teeth on a spine above
    b[27, 1:79] = True
    b[12:27, 4:79:4] = True             # teeth below joining a base on a lower line
    pats["combs"] = b
    u = np.zeros((60, 90), bool)
    for i, (x, wd) in enumerate(((3, 20), (30, 9), (45, 40))):
        u[5 + i:51 + i, x] = True
        u[5:51 + i, x + wd] = True
        u[50 + i, x:x + wd + 1] = True   # arms merge on a lower scanline
    u[10:20, 60:64] = True              # a block between the arms of the last U
    pats["U shapes"] = u
    s = np.zeros((101, 101), bool)
    x, y, d, step = 50, 50, 0, 2
    moves = ((1, 0), (0, 1), (-1, 0), (0, -1))
    while 2 < x < 98 and 2 < y < 98:
        for _ in range(2):
            dx, dy = moves[d % 4]
            for _ in range(step):
                x, y = x + dx, y + dy
                if 0 <= x < 101 and 0 <= y < 101:
                    s[y, x] = True
            d += 1
        step += 3
    pats["spiral"] = s
    return pats


def corpus_pages(corpus):
    from PIL import Image
    for scan in ("feyn.tif", "pageseg1.tif", "scots-frag.tif"):
        path = os.path.join(corpus, scan)
        if corpus and os.path.exists(path):
            yield scan, np.asarray(Image.open(path).convert("L")) < 128


def main():
    rng = np.random.default_rng(217)
    made = []
    for k, (h, w, sigma, level) in enumerate(((120, 200, 1.5, 0.6), (97, 333, 2.5, 0.5), (64, 61, 0.8, 0.4))):
        noise = ndimage.gaussian_filter(rng.random((h, w)), sigma)
        blobs = noise > np.quantile(noise, level)
        made.append(case(f"blobs {k}", blobs, (0, 8, 32), judge=True))
        made.append(case(f"blobs {k} four", blobs, (0, 8, 32), four=True))
        made.append(case(f"blobs {k} window", blobs, (8,), window=(13, 9, w // 2, h // 2)))
        made.append(case(f"blobs {k} window to the bottom", blobs, (0,), window=(5, h // 3, w - 5, h)))
        made.append(case(f"blobs {k} minimums", blobs, (8,), minwidth=4, minheight=3))
    for name, ink in thin_patterns().items():
        made.append(case(name, ink, (0, 8, 32), judge=True))
        made.append(case(f"{name} four", ink, (0, 8, 32), four=True))
    corpus = sys.argv[2] if len(sys.argv) > 2 else ""
    for scan, ink in corpus_pages(corpus):
        made.append(case(scan, ink, (0, 8, 32), judge=scan == "feyn.tif", corpus=scan))
    opcases.write(sys.argv[1], made)


if __name__ == "__main__":
    main()
