"""NumPy and SciPy models of the toolkit's filters, run by the filter tests.

    qifilters.py CASES ANSWERS

Each case (tests/support/opcases.py) names its filter in "kind" and holds its plane in
block "in" ("w" x "h" little-endian float32 samples, row after row, no padding); a further
plane P goes in block P, of "P_w" x "P_h". The answer adds block "out", float64 samples:

  correlate  plane k            scipy.ndimage.correlate, zeros beyond the image
  recursive  sigma              the third-order recursive Gaussian in float64: the
                                Young - van Vliet - van Ginkel coefficients, forward and
                                backward passes, the Triggs - Sdika boundary matrix
  padded     sigma              the same passes over the plane padded by ceil(20 sigma)
                                replicated samples, started from steady states, cropped
  gaussian   sigma              scipy.ndimage.gaussian_filter, nearest samples beyond
  bilateral  n                  the bilateral filter's levels over SciPy's blur
  grids      background [plane chroma]   the decision's detail, entropy and noise grids
                                (3 x 64 values; noise NaN without chroma) over a Gaussian
                                background of sigma 4, "recursive" or "finite"
"""
import sys
from pathlib import Path

import numpy as np
from scipy import ndimage

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests" / "support"))
import opcases  # noqa: E402

F32 = np.float32
F64 = np.float64


def plane(case, key):
    w, h = (case.number("w"), case.number("h")) if key == "in" else (case.number(key + "_w"), case.number(key + "_h"))
    return np.frombuffer(case.data[key], dtype="<f4").reshape(h, w)


def coefficients(sigma):
    s = F64(F32(sigma))
    q = 1.31564 * (np.sqrt(1.0 + 0.490811 * s * s) - 1.0)
    scale = (q + 1.1668) * (q * q + 2.21566 * q + 3.2037296485)
    b1 = q * (3.0 * q * q + 6.76492 * q + 5.7889617365) / scale
    b2 = -q * q * (3.0 * q + 3.38246) / scale
    b3 = q ** 3 / scale
    B = 3.7381117538698008 / scale
    D = (1 + b1 - b2 + b3) * (1 - b1 - b2 - b3) * (1 + b2 + (b1 - b3) * b3)
    M = np.array([
        [1 - b1 * b3 - b3 * b3 - b2, (b3 + b1) * (b2 + b3 * b1), b3 * (b1 + b3 * b2)],
        [b1 + b3 * b2, -(b2 - 1) * (b2 + b3 * b1), -b3 * (b3 * b1 + b3 * b3 + b2 - 1)],
        [b3 * b1 + b2 + b1 * b1 - b2 * b2,
         b1 * b2 + b3 * b2 * b2 - b1 * b3 * b3 - b3 ** 3 - b3 * b2 + b3,
         b3 * (b1 + b3 * b2)],
    ]) / D
    return b1, b2, b3, B, M


def passes(x, c, matrix=True):
    """Forward and backward along axis 1 of x (float64), all rows at once."""
    b1, b2, b3, B, M = c
    n = x.shape[1]
    w = np.empty_like(x)
    before = x[:, 0] / B
    w1 = w2 = w3 = before
    for i in range(n):
        v = x[:, i] + b1 * w1 + b2 * w2 + b3 * w3
        w[:, i] = v
        w3, w2, w1 = w2, w1, v
    rest = 1.0 - b1 - b2 - b3
    u = x[:, -1] / rest
    if matrix:
        last = [w[:, n - 1 - k] if n - 1 - k >= 0 else before for k in range(3)]
        d = np.stack([t - u for t in last])
        start = B * B * (M @ d + u / rest)
    else:
        start = np.stack([x[:, -1]] * 3)  # the steady state of a constant continuation
    y = np.empty_like(x)
    y1, y2, y3 = start[0], start[1], start[2]
    y[:, n - 1] = y1
    for i in range(n - 2, -1, -1):
        v = B * B * w[:, i] + b1 * y1 + b2 * y2 + b3 * y3
        y[:, i] = v
        y3, y2, y1 = y2, y1, v
    return y


def recursive(img, sigma, matrix=True):
    c = coefficients(sigma)
    rows = passes(img.astype(F64), c, matrix)
    return passes(rows.T.copy(), c, matrix).T


def padded(img, sigma):
    p = int(np.ceil(20.0 * sigma))
    h, w = img.shape
    big = np.pad(img.astype(F64), p, mode="edge")
    return recursive(big, sigma, matrix=False)[p:p + h, p:p + w]


def bilateral(img, n):
    img = img.astype(F32)
    h, w = img.shape
    lo, hi = img.min(), img.max()
    step = F32((hi - lo) / F32(n))
    sigma = float(F32(F32(0.02) * F32(min(w, h))))
    x = img.astype(F64)
    out = np.zeros_like(x)
    for i in range(n + 1):
        level = F64(F32(F32(i) * step + lo))
        d = np.abs(x - level) / F64(step)
        wgt = np.exp(-d * d / 2.0)
        wb = ndimage.gaussian_filter(wgt, sigma, mode="nearest")
        wib = ndimage.gaussian_filter(wgt * x, sigma, mode="nearest")
        with np.errstate(invalid="ignore", divide="ignore"):
            out += np.where(wb != 0, wib / wb, 0.0) * (1.0 - np.minimum(d, 1.0))
    return np.clip(out, lo, hi)


def sampled_gaussian(w, h, sigma):
    c = F64(F32(1.0 / (-2.0 * sigma * sigma)))
    dy, dx = np.mgrid[0:h, 0:w]
    v = np.exp(c * ((dx - w // 2) ** 2 + (dy - h // 2) ** 2))
    return v / v.sum()


def finite_gaussian(img, sigma, cutoff):
    r = int(np.ceil(F32(F32(cutoff) * F32(sigma))))
    i = np.arange(-r, r + 1, dtype=F64)
    taps = np.exp(-i * i / (2.0 * F64(sigma) ** 2))
    taps /= taps.sum()
    x = ndimage.correlate1d(img.astype(F64), taps, axis=1, mode="constant")
    return ndimage.correlate1d(x, taps, axis=0, mode="constant")


def grids(lum, chroma, kind):
    A, B, x = F32(3.0), F32(40.0), F32(0.6275)
    U = F32(F32(255.0) * x)
    E = F32(F32(1.0) - B / U)
    Lo = F32(B / (A - E))
    lum64 = lum.astype(F64)
    bg = recursive(lum, 4.0) if kind == "recursive" else finite_gaussian(lum, 4.0, 1.75)

    def gain(level):
        g = F64(E) + F64(B) / np.maximum(level, 3.0)
        g = np.where(level < F64(Lo), F64(A), g)
        return np.where(level >= F64(U), 1.0, g)

    g = gain(bg)
    enh, enh_bg = lum64 * g, bg * g
    h, w = lum.shape
    bw, bh = w // 8, h // 8
    levels = np.trunc(np.nan_to_num((lum - F32(0)) * F32(1) + F32(0.5), nan=0.0))
    levels = np.clip(levels, 0, 255).astype(np.int64)
    if chroma is not None:
        lap = np.array([[0.2, 0.8, 0.2], [0.8, -4.0, 0.8], [0.2, 0.8, 0.2]], dtype=F32) / F32(1.2)
        lap_img = np.abs(ndimage.correlate(chroma.astype(F64), lap.astype(F64), mode="constant"))
        dog = np.convolve(sampled_gaussian(1, 11, 2.0).ravel(), [1.0, 0.0, -1.0])
        grad = np.abs(ndimage.correlate(lum64, dog[:, None], mode="constant")) + \
            np.abs(ndimage.correlate(lum64, dog[None, :], mode="constant"))
    out = np.full((3, 64), np.nan)
    for r in range(8):
        for c in range(8):
            s = (slice(r * bh, (r + 1) * bh), slice(c * bw, (c + 1) * bw))
            out[0, r * 8 + c] = np.std(enh[s] - enh_bg[s], ddof=1) - np.std(lum64[s] - bg[s], ddof=1)
            counts = np.bincount(levels[s].ravel(), minlength=256)[:160].astype(F64)
            dark, pixels = counts.sum(), bw * bh
            if 0.1 * pixels < dark:
                p = counts[counts > 0] / dark
                out[1, r * 8 + c] = -(p * np.log(p)).sum()
            else:
                out[1, r * 8 + c] = 4.163
            if chroma is not None:
                mask = (grad[s] < 3.0) & (lap_img[s] > 3.0)
                out[2, r * 8 + c] = (lap_img[s] * mask).sum() / pixels
    return out


def answer(case):
    kind = case["kind"]
    img = plane(case, "in")
    if kind == "correlate":
        out = ndimage.correlate(img.astype(F64), plane(case, "k").astype(F64), mode="constant", cval=0.0)
    elif kind == "recursive":
        out = recursive(img, float(case["sigma"]))
    elif kind == "padded":
        out = padded(img, float(case["sigma"]))
    elif kind == "gaussian":
        out = ndimage.gaussian_filter(img.astype(F64), float(case["sigma"]), mode="nearest")
    elif kind == "bilateral":
        out = bilateral(img, case.number("n"))
    elif kind == "grids":
        out = grids(img, plane(case, "chroma") if "chroma" in case.data else None, case["background"])
    else:
        raise SystemExit("unknown kind " + kind)
    case.data["out"] = np.ascontiguousarray(out, dtype="<f8").tobytes()


if __name__ == "__main__":
    opcases.answer_all(answer)
