#!/usr/bin/python3
"""Models of the banded binarizer with halftone separation, in NumPy.

  binband_model.py strips FOLDER
      FOLDER/manifest: one line a page, "name width height depth dpi", then one line a
      band, "band name rows rw rh": the band's rows (its grey pixels in name.bandK, rows x
      width bytes) and its analysis reduction (name.redK, rh x rw bytes) in order. Each
      band is cut into strips (64 pixels, 32 below 200 dpi); a strip's threshold is the
      edge threshold of its part of the reduction (minimum contrast 64, 28 below 200 dpi,
      and then x 133 / 100 below 200 dpi), the thresholds are smoothed along the band and
      each strip is set where its grey lies in 0..T (the threshold family's seven-bit
      rule). Writes name.exp: one byte a pixel, 1 set.
  binband_model.py floyd FOLDER
      FOLDER/manifest lines "name width height": name.src (grey bytes) diffused as one
      page with the identity tone table into name.exp.
  binband_model.py grey SCAN OUT X Y W H
      a grey page from a 1-bit scan: the crop X, Y, W, H (black 0, white 255) blurred
      by a Gaussian of sigma 2, written as W x H bytes.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from autothresh_model import edge  # noqa: E402
from diffuse_model import diffuse  # noqa: E402


def bits_of(v, depth, T):
    """Set where v lies in 0..T: the half range by the top bit, the whole range all set,
    else below T + 1, compared halved at depth 8."""
    v = v.astype(np.int64)
    M, X = 1 << (depth - 1), (1 << depth) - 1
    if T == M - 1:
        return v < M
    if T == X:
        return np.ones(v.shape, dtype=bool)
    if depth == 8:
        return (v >> 1) < ((T + 1) >> 1)
    return v <= T


def framed(img):
    """img inside a 32-pixel clear frame, its width padded to whole 4-pixel words."""
    h, w = img.shape
    out = np.zeros((h + 64, (w + 3) // 4 * 4 + 64), dtype=np.int64)
    out[32:32 + h, 32:32 + w] = img
    return out


def smooth(T, depth):
    T = list(T)
    n = len(T)
    tol = 16 if depth == 8 else 1
    if n >= 2:
        l = 0
        while l < n - 1:
            m = l + 1
            while m < n and abs(T[m] - T[l]) <= tol:
                m += 1
            group = T[l:m]
            if m < n:
                if m - l >= 4:
                    T[l:m] = [sum(group) // len(group)] * len(group)
                    T[m] = -1
                    l = m + 1
                else:
                    T[l] = T[l + 1] = -1
                    l += 2
            elif n - l >= 4:
                T[l:n] = [sum(group) // len(group)] * len(group)
                break
            else:
                T[l] = -1
                l += 1
    last = (1 << depth) // 2
    i = 0
    while i < n:
        if T[i] != -1:
            last = T[i]
            i += 1
            continue
        j = i
        while j < n and T[j] == -1:
            j += 1
        for k in range(i, j):
            if j == n:
                T[k] = last
            elif i == 0 or k >= (i + j) // 2:
                T[k] = T[j]
            else:
                T[k] = last
        i = j
    return T


def strips(folder):
    pages = []
    for line in open(os.path.join(folder, "manifest")):
        f = line.split()
        if f[0] == "band":
            pages[-1][1].append((int(f[2]), int(f[3]), int(f[4])))
        else:
            pages.append(((f[0], int(f[1]), int(f[2]), int(f[3]), int(f[4])), []))
    for (name, w, h, depth, dpi), bands in pages:
        sw = 64 if dpi >= 200 else 32
        f = 4 if dpi >= 300 else 2
        minc = 28 if dpi < 200 else 64
        top = (1 << depth) - 1
        out = np.zeros((h, w), dtype=np.uint8)
        y = 0
        for k, (rows, rw, rh) in enumerate(bands):
            grey = np.fromfile(os.path.join(folder, "%s.band%d" % (name, k)), dtype=np.uint8).reshape(rows, w)
            red = np.fromfile(os.path.join(folder, "%s.red%d" % (name, k)), dtype=np.uint8).reshape(rh, rw)
            n = (w + sw - 1) // sw
            T = [-1] * n
            if rh >= 2:
                rsw = sw // f
                for i in range(n):
                    x = i * rsw
                    if x >= rw:
                        break
                    part = red[:, x:x + rsw]
                    t = edge(framed(part), 0, 0, part.shape[1], rh, minc)[2]
                    if dpi < 200 and t != -1:
                        t = min(t * 133 // 100, top)
                    T[i] = t
            T = smooth(T, depth)
            for i in range(n):
                x = i * sw
                part = grey[:, x:x + sw]
                out[y:y + rows, x:x + part.shape[1]] = bits_of(part, depth, T[i])
            y += rows
        out.tofile(os.path.join(folder, name + ".exp"))


def floyd(folder):
    for line in open(os.path.join(folder, "manifest")):
        name, w, h = line.split()
        w, h = int(w), int(h)
        grey = np.fromfile(os.path.join(folder, name + ".src"), dtype=np.uint8).reshape(h, w)
        diffuse(grey, 1).astype(np.uint8).tofile(os.path.join(folder, name + ".exp"))


def grey(scan, out, x, y, w, h):
    from PIL import Image
    from scipy.ndimage import gaussian_filter
    Image.MAX_IMAGE_PIXELS = None
    img = np.asarray(Image.open(scan).convert("L"), dtype=np.float64)
    x, y, w, h = int(x), int(y), int(w), int(h)
    part = gaussian_filter(img[y:y + h, x:x + w], 2.0)
    np.clip(np.rint(part), 0, 255).astype(np.uint8).tofile(out)


def main():
    if sys.argv[1] == "grey":
        grey(*sys.argv[2:8])
        return
    {"strips": strips, "floyd": floyd}[sys.argv[1]](sys.argv[2])


if __name__ == "__main__":
    main()
