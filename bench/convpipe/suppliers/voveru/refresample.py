"""Reference resampling and the Pillow peer of the rescaling benchmark.

  refresample.py ref    in.raw w h c W H out.raw [xstep ystep]
      The reference: each output pixel is the mean of the source over its footprint
      (the source seen as piecewise linear between its samples and integrated exactly over
      the footprint, so that enlargement interpolates linearly and reduction averages
      without aliasing), in floating point, rounded to 8 bits. Without steps the grids
      align pixel centres: output pixel i covers [i, i + 1) * w / W in source pixels.
      With steps (source pixels per output pixel, as a fixed-point rescaler truncates them)
      output pixel i is centred on source sample i * xstep and covers xstep of the source,
      rows alike: the grid of a rescaler that reads output pixel i at i * step from the
      first sample, on which its output must be judged (measured against the centre grid
      such a rescaler is off by (1 - step) / 2 pixels and more as its truncated step
      drifts, which says nothing about how well it interpolates).
  refresample.py pillow in.raw w h c W H out.raw reps
      Pillow's BILINEAR resize of the same image, reps times; prints the seconds of one
      resize (the best of the runs) and writes the result.

Images are raw interleaved 8-bit rows (c = 1 or 3 channels).
"""
import sys
import time
import numpy as np


def axis_weights(n, m, step=None):
    """m x n matrix: row i averages the linear interpolant of n samples over output pixel i's
    footprint: [i * n / m, (i + 1) * n / m) in source coordinates (sample k at k + 0.5), or
    with a step, the step's width centred on sample position i * step."""
    scale = n / m if step is None else step
    # Integrate the piecewise linear interpolant by sampling it finely over each footprint.
    from scipy.sparse import csr_matrix
    sub = max(4, int(np.ceil(scale * 8)))
    i = np.repeat(np.arange(m), sub)
    t = np.tile((np.arange(sub) + 0.5) / sub, m)
    xs = (i + t) * scale - 0.5 if step is None else (i + t - 0.5) * step
    xs = np.clip(xs, 0, n - 1)
    k0 = np.floor(xs).astype(int)
    k1 = np.minimum(k0 + 1, n - 1)
    f = xs - k0
    rows = np.concatenate([i, i])
    cols = np.concatenate([k0, k1])
    vals = np.concatenate([(1 - f) / sub, f / sub])
    return csr_matrix((vals, (rows, cols)), shape=(m, n))


def reference(img, W, H, xstep=None, ystep=None):
    h, w = img.shape[:2]
    ry, rx = axis_weights(h, H, ystep), axis_weights(w, W, xstep)
    out = np.empty((H, W) + img.shape[2:])
    planes = [img] if img.ndim == 2 else [img[..., c] for c in range(img.shape[2])]
    for c, plane in enumerate(planes):
        res = (rx @ (ry @ plane.astype(float)).T).T
        if img.ndim == 2:
            out = res
        else:
            out[..., c] = res
    return np.clip(np.rint(out), 0, 255).astype(np.uint8)


def main(argv):
    mode, path = argv[1], argv[2]
    w, h, c, W, H = map(int, argv[3:8])
    shape = (h, w) if c == 1 else (h, w, c)
    img = np.fromfile(path, dtype=np.uint8).reshape(shape)
    if mode == "ref":
        steps = [float(v) for v in argv[9:11]] if len(argv) >= 11 else [None, None]
        reference(img, W, H, *steps).tofile(argv[8])
        return
    from PIL import Image
    reps = int(argv[9])
    im = Image.fromarray(img)
    best = None
    for _ in range(reps):
        t = time.perf_counter()
        out = im.resize((W, H), Image.BILINEAR)
        dt = time.perf_counter() - t
        best = dt if best is None else min(best, dt)
    np.asarray(out, dtype=np.uint8).tofile(argv[8])
    print(best)


if __name__ == "__main__":
    main(sys.argv)
