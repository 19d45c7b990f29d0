#!/usr/bin/env python3
"""Reference resampling for the geometry benchmarks, and their Pillow peer.

  refresample.py ref in.raw w h c bits W H out.f32
      The reference: a float64 resample of the image to W x H, Lanczos-3 evaluated at each
      output pixel's centre (output pixel i at input position (i + 0.5) n / m - 0.5), the
      kernel widened by 1 / f for reductions so that it averages instead of aliasing, edges
      replicated; written as float32 samples in the input's layout.
  refresample.py rotate in.raw w h c bits degrees out.f32 [W H X Y RW RH]
      The reference of a rotation about the image centre (counter-clockwise, first line at
      the top), by scipy.ndimage.affine_transform of order 5, edges replicated, same size;
      or, with the six numbers, of a W x H output about its own centre, only its window
      (X, Y, RW, RH) computed and written.
  refresample.py rotpsnr in.raw w h c bits degrees got.raw W H X Y RW RH
      The PSNR of got.raw (8-bit, W x H, one channel) over its window (X, Y, RW, RH)
      against that reference, the reference's centre taken at the output's centre and
      half a pixel right, down or both (a box of the other parity cannot put the turned
      image's centre on its own): prints the best PSNR and the shift that gave it.
  refresample.py pillow in.raw w h c bits W H out.raw reps filter
      Pillow's resize of the same image (filter NEAREST, BILINEAR or BICUBIC), reps times in
      this process; prints the seconds of one resize (the best run) and writes the last result.
  refresample.py pillow_reduce in.raw w h c bits W H out.raw reps -
      The same for Pillow's reduce by the whole factors w / W and h / H.
  refresample.py pillow_thumbnail in.raw w h c bits W H out.raw reps filter
      The same for Pillow's thumbnail into the box W x H (its size is the result's).

Images are raw interleaved rows of c channels: 8-bit bytes, or 16-bit samples in the
machine's order (bits 16); 1-bit pages come as 8-bit 0 / 255 samples. Comparing with the
reference is left to the caller, who knows which border to leave out (see interior()).
"""
import math
import sys
import time

import numpy as np


def lanczos3(t):
    t = np.asarray(t, dtype=np.float64)
    out = np.sinc(t) * np.sinc(t / 3.0)
    return np.where(np.abs(t) < 3.0, out, 0.0)


def axis_matrix(n, m):
    """m x n resampling matrix of one axis (rows sum to 1, edges replicated)."""
    from scipy.sparse import csr_matrix
    scale = n / m
    widen = max(1.0, scale)
    half = 3.0 * widen
    centres = (np.arange(m) + 0.5) * scale - 0.5
    taps = int(math.ceil(2 * half)) + 1
    first = np.floor(centres - half).astype(np.int64) + 1
    ks = first[:, None] + np.arange(taps)[None, :]
    w = lanczos3((ks - centres[:, None]) / widen)
    w /= w.sum(axis=1, keepdims=True)
    cols = np.clip(ks, 0, n - 1)
    rows = np.repeat(np.arange(m), taps)
    return csr_matrix((w.ravel(), (rows, cols.ravel())), shape=(m, n))


def resample(img, W, H):
    h, w = img.shape[:2]
    ry, rx = axis_matrix(h, H), axis_matrix(w, W)
    planes = [img] if img.ndim == 2 else [img[..., c] for c in range(img.shape[2])]
    out = [np.asarray((rx @ np.asarray(ry @ p.astype(np.float64)).T).T) for p in planes]
    return out[0] if img.ndim == 2 else np.stack(out, axis=-1)


def rotate(img, degrees, window=None):
    from scipy import ndimage
    a = math.radians(degrees)
    h, w = img.shape[:2]
    c, s = math.cos(a), math.sin(a)
    # Output (y, x) reads input at R (y, x - centre) + centre; counter-clockwise as seen
    # with the first line at the top, so a point right of the centre moves up.
    m = np.array([[c, s], [-s, c]])
    centre = np.array([(h - 1) / 2.0, (w - 1) / 2.0])
    offset = centre - m @ centre
    shape = (h, w)
    if window is not None:
        W, H, X, Y, RW, RH = window
        out_centre = np.array([(H - 1) / 2.0, (W - 1) / 2.0])
        offset = centre + m @ (np.array([Y, X], dtype=np.float64) - out_centre)
        shape = (RH, RW)
    planes = [img] if img.ndim == 2 else [img[..., k] for k in range(img.shape[2])]
    out = [ndimage.affine_transform(p.astype(np.float64), m, offset=offset, output_shape=shape, order=5,
                                    mode="nearest") for p in planes]
    return out[0] if img.ndim == 2 else np.stack(out, axis=-1)


def rotate_psnr(img, degrees, got, window):
    from scipy import ndimage
    W, H, X, Y, RW, RH = window
    a = math.radians(degrees)
    h, w = img.shape[:2]
    c, s = math.cos(a), math.sin(a)
    m = np.array([[c, s], [-s, c]])
    centre = np.array([(h - 1) / 2.0, (w - 1) / 2.0])
    coeffs = ndimage.spline_filter(img.astype(np.float64), order=5, mode="nearest")
    part = got[Y : Y + RH, X : X + RW].astype(np.float64)
    best = None
    for dy in (0.0, 0.5):
        for dx in (0.0, 0.5):
            out_centre = np.array([(H - 1) / 2.0 + dy, (W - 1) / 2.0 + dx])
            offset = centre + m @ (np.array([Y, X], dtype=np.float64) - out_centre)
            ref = ndimage.affine_transform(coeffs, m, offset=offset, output_shape=(RH, RW), order=5,
                                           mode="nearest", prefilter=False)
            mse = np.mean((part - np.clip(ref, 0, 255)) ** 2)
            p = 99.0 if mse == 0 else 10 * math.log10(255.0 ** 2 / mse)
            if best is None or p > best[0]:
                best = (p, dx, dy)
    return best


def interior(f):
    """Output pixels to leave out at each edge: where the kernel reaches past the image."""
    return int(math.ceil(3 * max(1.0, f))) + 1


def load(path, w, h, c, bits):
    dtype = np.uint16 if bits == 16 else np.uint8
    shape = (h, w) if c == 1 else (h, w, c)
    return np.fromfile(path, dtype=dtype).reshape(shape)


def main(argv):
    mode, path = argv[1], argv[2]
    w, h, c, bits = map(int, argv[3:7])
    img = load(path, w, h, c, bits)
    if mode == "ref":
        W, H = int(argv[7]), int(argv[8])
        resample(img, W, H).astype(np.float32).tofile(argv[9])
        return
    if mode == "rotate":
        window = tuple(int(v) for v in argv[9:15]) if len(argv) >= 15 else None
        rotate(img, float(argv[7]), window).astype(np.float32).tofile(argv[8])
        return
    if mode == "rotpsnr":
        W, H = int(argv[9]), int(argv[10])
        got = np.fromfile(argv[8], dtype=np.uint8).reshape(H, W)
        p, dx, dy = rotate_psnr(img, float(argv[7]), got, (W, H) + tuple(int(v) for v in argv[11:15]))
        print(p, dx, dy)
        return
    from PIL import Image
    W, H, reps = int(argv[7]), int(argv[8]), int(argv[10])
    filt = {"NEAREST": Image.NEAREST, "BICUBIC": Image.BICUBIC}.get(argv[11], Image.BILINEAR)
    im = Image.fromarray(img) if bits == 8 else Image.fromarray(img.astype(np.uint16), mode="I;16")
    best, out = None, None
    for _ in range(reps):
        if mode == "pillow_thumbnail":
            out = im.copy()
            t = time.perf_counter()
            out.thumbnail((W, H), filt)
        elif mode == "pillow_reduce":
            t = time.perf_counter()
            out = im.reduce((w // W, h // H))
        else:
            t = time.perf_counter()
            out = im.resize((W, H), filt)
        dt = time.perf_counter() - t
        best = dt if best is None else min(best, dt)
    arr = np.asarray(out)
    arr.astype(np.uint16 if bits == 16 else np.uint8).tofile(argv[9])
    print(best)


if __name__ == "__main__":
    main(sys.argv)
