"""Independent model of the adaptive binarization, step by step in NumPy, composed from
the models of the steps it calls: the resolution conversions (resconv_model), the 2 x 2
minimum and maximum (expand_model), nearest-pixel rescaling (rescale_model), the
component histogram (runstats_model), the component and edge thresholds
(autothresh_model), grey propagation (seedfill_model), the component boxes
(scipy.ndimage.label and find_objects), and the seven-bit threshold compares.

Reads manifest.txt from the folder given; each line "name width height xdpi ydpi mode
ceiling" names name.src (height x width grey bytes) and writes name.exp: the 1-bit result
as 0/1 bytes, row by row, preceded by its width and height as two int32.

usage: binarize_model.py <folder>
"""
import os
import sys

import numpy as np
from scipy import ndimage

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import autothresh_model  # noqa: E402
import expand_model  # noqa: E402
import rescale_model  # noqa: E402
import resconv_model  # noqa: E402
import runstats_model  # noqa: E402
import seedfill_model  # noqa: E402


def framed(img):
    return np.pad(img, 32)  # the clear frame: 0


def boxes_8(mask):
    """The 8-connected components at least 2 x 2, head of the list first."""
    labels, n = ndimage.label(mask, structure=np.ones((3, 3), bool))
    out = []
    for k, sl in enumerate(ndimage.find_objects(labels)):
        ys, xs = sl
        sub = labels[sl] == k + 1
        w, h = xs.stop - xs.start, ys.stop - ys.start
        if w < 2 or h < 2:
            continue
        last = np.nonzero(sub[-1])[0].max() + xs.start
        out.append(((ys.stop, last), (xs.start, ys.start, w, h)))
    out.sort(key=lambda o: o[0], reverse=True)
    return [b for _, b in out]


def threshold_by_map(img, T):
    H, W = img.shape
    th, tw = T.shape
    sx, sy = (tw << 16) // W, (th << 16) // H
    cols = (np.arange(W, dtype=np.int64) * sx) >> 16
    rows = (np.arange(H, dtype=np.int64) * sy) >> 16
    t = T[rows][:, cols].astype(np.int64)
    return ((img.astype(np.int64) >> 1) < (t >> 1)).astype(np.uint8)


def smooth3(img):
    # Strength 3: the mean of the eight neighbours, the frame (and column -1) 0.
    P = framed(img).astype(np.int64)
    h, w = img.shape
    win = lambda dy, dx: P[32 + dy:32 + dy + h, 32 + dx:32 + dx + w]
    s = sum(win(dy, dx) for dy in (-1, 0, 1) for dx in (-1, 0, 1) if (dy, dx) != (0, 0))
    return (s >> 3).astype(np.uint8)


def binarize(C, xdpi, ydpi, mode, ceiling):
    no_smooth = bool(mode & 0x4000)
    selector = mode & 0x3FFF if no_smooth else mode
    H, W = C.shape
    r = max(xdpi, ydpi)
    if r > 300:
        G = resconv_model.reduce(resconv_model.reduce(C, 8, 2), 8, 2)
    elif r >= 250:
        G = resconv_model.reduce(C, 8, 3)
    elif r >= 150:
        G = resconv_model.reduce(C, 8, 2)
    else:
        G = C
    Gh, Gw = G.shape
    lo = expand_model.reduce(G, [0]).astype(np.int64)
    hi = expand_model.reduce(G, [1]).astype(np.int64)
    R = (255 - np.maximum(hi - lo, 0)).astype(np.uint8)
    bins = runstats_model.turns(R, 0, 0)
    t = autothresh_model.cc_threshold(0, 255, bins.astype(np.int64), 20, 0)
    if t > 228:
        t = 228
    elif t < 256 - ceiling:
        hist = np.bincount(R.ravel(), minlength=256)
        total, part = int(hist.sum()), int(hist[:t + 1].sum())
        while part < total // 25 and t < ceiling and t < 255:
            t += 1
            part += int(hist[t])
    # Band 0..t inside, seven-bit: set where value / 2 < (t + 1) / 2.
    M = (R.astype(np.int64) >> 1) < ((t + 1) >> 1) if t < 255 else np.ones(R.shape, bool)
    smooth = False
    if r > 300 and not no_smooth:
        hist = np.bincount(G.ravel(), minlength=256)
        median = int(np.searchsorted(np.cumsum(hist), (Gw * Gh) >> 1))
        smooth = median < 170
    X = [i * W // Gw for i in range(Gw + 1)]
    Y = [j * H // Gh for j in range(Gh + 1)]
    T = np.zeros((Gh // 2, Gw // 2), np.uint8)
    K = np.zeros(T.shape, bool)
    Gf, Cf = framed(G), framed(C).astype(np.int64)
    deferred = []
    for bx, by, bw, bh in boxes_8(M):
        if bw > 100 or bh > 100 or bw > 8 * bh or bh > 8 * bw:
            continue
        x, y, w, h = max(2 * bx, 0), max(2 * by, 0), 2 * bw, 2 * bh
        x, y = min(x, Gw - 1), min(y, Gh - 1)
        w, h = min(w, Gw - x), min(h, Gh - y)
        elo, ehi, _ = autothresh_model.edge(Gf, x, y, w, h, 1)
        choice = ehi
        if ehi - elo > 8:
            px, py = max(X[x] - 2, 0), max(Y[y] - 2, 0)
            pw, ph = X[w] + 2, Y[h] + 2
            win = Cf[32 + py:32 + py + ph, 32 + px:32 + px + pw]

            def runs(level):
                d = win < level
                return int(d[:, 0].sum() + (d[:, 1:] & ~d[:, :-1]).sum())

            n_lo, n_hi = runs(elo), runs(ehi)
            if n_hi - n_lo > max(n_lo >> 3, 2):
                choice = elo
            elif int((win <= elo).sum()) >= ph * pw // 2:
                choice = elo
            else:
                choice = ehi
        if choice < 206:
            T[by:by + bh, bx:bx + bw] = choice
            K[by:by + bh, bx:bx + bw] = True
        elif elo:
            deferred.append((bx, by, bw, bh, elo))
    if T.size:
        T = seedfill_model.grey([T], ~K, 16, 1).reshape(T.shape)
    for bx, by, bw, bh, v in deferred:
        T[by:by + bh, bx:bx + bw] = v
    if selector != 0:
        D = resconv_model.expand(C, 8, selector == 2)
        return threshold_by_map(D, T)
    if smooth:
        E = np.kron(M.astype(np.uint8), np.ones((4, 4), np.uint8))
        A = rescale_model.nearest(E, W, H).astype(bool)
        S = smooth3(C)
        P = np.where(A, 0, S) | np.where(~A, 0, C)
        return threshold_by_map(P.astype(np.uint8), T)
    return threshold_by_map(C, T)


def main():
    folder = sys.argv[1]
    for line in open(os.path.join(folder, "manifest.txt")):
        parts = line.split()
        if not parts:
            continue
        name = parts[0]
        w, h, xdpi, ydpi, mode, ceiling = (int(a) for a in parts[1:7])
        C = np.fromfile(os.path.join(folder, name + ".src"), np.uint8).reshape(h, w)
        out = binarize(C, xdpi, ydpi, mode, ceiling)
        head = np.array([out.shape[1], out.shape[0]], "<i4").tobytes()
        with open(os.path.join(folder, name + ".exp"), "wb") as f:
            f.write(head + out.astype(np.uint8).tobytes())


if __name__ == "__main__":
    main()
