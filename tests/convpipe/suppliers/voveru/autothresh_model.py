"""Independent model of the component threshold and of the edge statistics, in NumPy.

Reads manifest.txt from the folder given and writes name.exp for each line:
  cc name mode weight            name.src holds the histogram as int32 pairs (minimum,
                                 maximum) then the bins of minimum..maximum; writes the
                                 threshold as one int32
  edge name fw fh x y w h minc   name.src holds the framed 8-bit image (fh x fw bytes,
                                 the image 32 pixels in); writes low, high and the
                                 single value as three int32

usage: autothresh_model.py <folder>
"""
import os
import sys

import numpy as np


def smooth(h, n):
    # Moving average with the edge bins repeated, b = n // 2 above, a below.
    b = n // 2
    a = b if n % 2 else b - 1
    p = np.pad(h, (a, b), mode="edge")
    return np.convolve(p, np.ones(n, np.int64), mode="valid") // n


def span_areas(d):
    n = len(d)
    s = np.zeros(n, np.int64)
    for v in range(n):
        left = np.minimum.accumulate(d[v::-1])   # min of d[u..v] for u = v, v-1, ...
        right = np.minimum.accumulate(d[v:])     # min of d[v..u] for u = v, v+1, ...
        s[v] = left.sum() + right.sum() - d[v]
    return s


def cc_threshold(lo, hi, bins, weight, mode):
    H = dict(zip(range(lo, hi + 1), bins.tolist()))
    F = lo
    while H[F] == 0 and F < hi:
        F += 1
    G, v = hi, H[hi]
    while G > F and H[G - 1] == v:
        G -= 1
    if G == 0:
        return 0
    n = max(12 * (G - F + 1) // G, 1)
    h = smooth(np.array([H[l] for l in range(F, G + 1)], np.int64), n)
    levels = np.arange(F, G + 1)
    cut = 3 * (int(h.sum()) // len(h)) // 10
    keep = np.ones(len(h), bool)
    i, j = 0, len(h) - 1
    while i <= j and h[i] < cut:
        i += 1
    while j >= i and h[j] < cut:
        j -= 1
    h, levels = h[i:j + 1], levels[i:j + 1]
    F, G = int(levels[0]), int(levels[-1])
    steps = np.abs(np.diff(h))
    m = max(int(steps.max()) if len(steps) else 0, 0)
    d = m - np.concatenate(([0], steps))
    s = span_areas(d)
    if mode == 1:
        smax = int(s.max())
        p = F + int(np.argmax(s)) if smax > 0 else 128
        lim = smax * 997 // 1000
        left = F - 1
        for l in range(min(p - 1, G), F - 1, -1):
            if s[l - F] <= lim:
                left = l + 1
                break
        right = G + 1
        for l in range(max(p + 1, F), G + 1):
            if s[l - F] <= lim:
                right = l
                break
        if right <= F:
            right -= 1
        return int(np.trunc((left + right) / 2))
    score = weight * s.astype(float) * float(h.sum()) + h.astype(float) * float(s.sum())
    return F + int(np.argmax(score))   # argmax: the first of equal maxima


def edge(img, x, y, w, h, minc):
    # img is framed; x, y are image coordinates.
    X, Y = x + 32, y + 32
    x0 = X - X % 4
    width = (X % 4 + w + 3) // 4 * 4
    best, total, count = 0, 0, 0
    msum = mcount = 0
    img = img.astype(np.int64)
    for r in range(Y, Y + h - 1):
        for c in range(x0, x0 + width):
            p = int(img[r, c])
            msum += p
            mcount += 1
            if c == x0:
                ll = img[r + 1, x0 + 3] if x0 == 32 else img[r + 1, c - 1]
            else:
                ll = img[r + 1, c - 1]
            for q in (img[r, c + 1], ll, img[r + 1, c], img[r + 1, c + 1]):
                q = int(q)
                dd = abs(p - q)
                if dd == 0:
                    continue
                if dd > best:
                    best, total, count = dd, p + q, 1
                elif dd == best:
                    total += p + q
                    count += 1
    if count == 0 or best < minc:
        return 0, 0, -1
    low = total // (2 * count)
    mean = msum // mcount
    high = min(low + best // 6, mean) if mean > low else low
    return low, high, low


def main():
    folder = sys.argv[1]
    for line in open(os.path.join(folder, "manifest.txt")):
        parts = line.split()
        if not parts:
            continue
        kind, name = parts[0], parts[1]
        args = [int(a) for a in parts[2:]]
        raw = np.fromfile(os.path.join(folder, name + ".src"), np.uint8)
        if kind == "cc":
            v = raw.view("<i4")
            out = [cc_threshold(int(v[0]), int(v[1]), v[2:].astype(np.int64), args[1], args[0])]
        elif kind == "edge":
            fw, fh, x, y, w, h, minc = args
            out = list(edge(raw.reshape(fh, fw), x, y, w, h, minc))
        else:
            sys.exit("unknown kind " + kind)
        np.array(out, "<i4").tofile(os.path.join(folder, name + ".exp"))


if __name__ == "__main__":
    main()
