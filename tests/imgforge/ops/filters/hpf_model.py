#!/usr/bin/env python3
"""Model of hpf: D = L2 - L1 is summed in float32 over the window offsets in square rings
of growing distance (each ring from its top-left corner along the top row, down the right
column, back along the bottom row, up the left column), the means taken as the sum reaches
the smaller of the small and middle windows, the larger, then the large one; rows g to
H - g - 2 and columns g to W - g - 1 get L1 + trunc(correction + 0.5), where the
correction is d x gain1, or l x gain2 when 0.1 < c < 25 and not c x 10 < |l|; white
(255, 128, 128) stays; a and b pass.

Usage: hpf_model.py CASEFILE [CORPUSDIR]

Each case gives width, lines, masks (8-bit mask parts after the three image parts of both
inputs), size and gain as given; "in" and "in2" hold the two inputs' lines (one plane a
part), "out" what hpf must make of them (the three image parts only).
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def ring_offsets(n):
    o = [(0, 0)]
    for t in range(1, (n - 1) // 2 + 1):
        o += [(-t, c) for c in range(-t, t + 1)]
        o += [(r, t) for r in range(-t + 1, t + 1)]
        o += [(t, c) for c in range(t - 1, -t - 1, -1)]
        o += [(r, -t) for r in range(t - 1, -t, -1)]
    return o


def hpf(c, first, second):
    """first, second: (lines, 3, width) uint8 planes L, a, b."""
    H, _, W = first.shape
    size = c.numbers("size") if "size" in c else [3, 15, 5]
    ns, nl, nm = (size * 3) if len(size) == 1 else size
    gain = [float(x) for x in c.words("gain")] if "gain" in c else [2.5, 1.8]
    g1, g2 = (gain * 2) if len(gain) == 1 else gain
    g = (nl - 1) // 2
    L1, a1, b1 = (first[:, p].astype(np.int64) for p in range(3))
    out = first.copy()
    rows, cols = H - 2 * g - 1, W - 2 * g
    if rows <= 0 or cols <= 0:
        return out
    D = second[:, 0].astype(np.int32) - first[:, 0].astype(np.int32)
    lo, hi = sorted([ns * ns, nm * nm])
    stops = [lo, hi, nl * nl]
    S = np.zeros((rows, cols), np.float32)
    means = []
    for k, (dr, dc) in enumerate(ring_offsets(nl)):
        S += D[g + dr:g + dr + rows, g + dc:g + dc + cols].astype(np.float32)
        while len(means) < 3 and k + 1 == stops[len(means)]:
            means.append(S / np.float32(stops[len(means)]))
    small, middle = (means[0], means[1]) if ns * ns <= nm * nm else (means[1], means[0])
    large = means[2]
    Dc = D[g:g + rows, g:g + cols].astype(np.float32)
    d = Dc - small
    cc = np.abs(Dc - middle).astype(np.float64)
    l64 = (Dc - large).astype(np.float64)
    corr = d.astype(np.float64) * g1
    use_l = (0.1 < cc) & (cc < 25.0) & ~(cc * 10.0 < np.abs(l64))
    corr = np.where(use_l, l64 * g2, corr)
    l1 = L1[g:g + rows, g:g + cols]
    v = np.clip(l1 + np.trunc(corr + 0.5), 0, 255).astype(np.uint8)
    white = (l1 == 255) & (a1[g:g + rows, g:g + cols] == 128) & (b1[g:g + rows, g:g + cols] == 128)
    out[g:g + rows, 0, g:g + cols] = np.where(white, l1, v)
    return out


def rows_of(planes):
    """(lines, parts, width) to the lines' bytes."""
    return np.ascontiguousarray(planes).reshape(planes.shape[0], -1).astype(np.uint8).tobytes()


def finish(c, first, second, masks=0, rng=None):
    H, _, W = first.shape
    c["lines"], c["width"], c["masks"] = H, W, masks
    if masks:
        extra = rng.integers(0, 256, (H, masks, W))
        c.data["in"] = rows_of(np.concatenate([first, extra], axis=1))
        c.data["in2"] = rows_of(np.concatenate([second, extra[:, ::-1]], axis=1))
    else:
        c.data["in"], c.data["in2"] = rows_of(first), rows_of(second)
    c.data["out"] = rows_of(hpf(c, first, second))
    return c


def lab8(rgb):
    """8-bit CIELAB: L x 255 / 100, a and b + 128."""
    from skimage.color import rgb2lab
    lab = rgb2lab(rgb.astype(np.float64) / 255.0)
    L = np.clip(np.round(lab[..., 0] * 255.0 / 100.0), 0, 255)
    ab = np.clip(np.round(lab[..., 1:] + 128.0), 0, 255)
    return np.concatenate([L[..., None], ab], axis=2).transpose(0, 2, 1).astype(np.uint8)


def blurred(rgb, sigma=2.0):
    from scipy.ndimage import gaussian_filter
    return np.clip(gaussian_filter(rgb.astype(np.float64), sigma=(sigma, sigma, 0)), 0, 255).round().astype(np.uint8)


def generated(rng, lines, width):
    """An RGB page: a colour ramp, text-like strokes and white paper."""
    yy, xx = np.mgrid[0:lines, 0:width]
    rgb = np.stack([120 + 100 * np.sin(xx / 9.0), 120 + 90 * np.cos(yy / 7.0), 128 + 60 * np.sin((xx + yy) / 5.0)], 2)
    rgb[rng.random((lines, width)) < 0.1] = 20
    rgb[:, : width // 5] = 255  # white paper on the left
    return np.clip(rgb, 0, 255).astype(np.uint8)


def corpus_cases(corpus):
    from PIL import Image
    out = []
    path = os.path.join(corpus, "1555.007.jpg")
    if os.path.exists(path):
        rgb = np.array(Image.open(path).convert("RGB"))
        out.append(finish(opcases.Case(name="1555.007, blurred second", corpus=1), lab8(rgb), lab8(blurred(rgb))))
    path = os.path.join(corpus, "lucasta.047.jpg")
    if os.path.exists(path):
        g = np.array(Image.open(path).convert("L"))[:600]
        rgb = np.repeat(g[..., None], 3, axis=2)
        out.append(finish(opcases.Case(name="lucasta.047 top, size 5 21 9, gain 3", size=[5, 21, 9], gain=[3.0],
                                       corpus=1), lab8(blurred(rgb, 1.5)), lab8(rgb)))
    return out


def cases(corpus):
    rng = np.random.default_rng(22111)
    page = generated(rng, 41, 47)
    first, second = lab8(page), lab8(blurred(page, 1.2))
    small = generated(rng, 30, 33)
    out = [
        finish(opcases.Case(name="defaults"), first, second),
        finish(opcases.Case(name="second sharper"), second, first),
        finish(opcases.Case(name="identical inputs"), first, first.copy()),
        finish(opcases.Case(name="size 7 alone", size=[7]), first, second),
        finish(opcases.Case(name="size 3 9 5, gains 1.5 3", size=[3, 9, 5], gain=[1.5, 3.0]), first, second),
        finish(opcases.Case(name="gain 2.0 alone", gain=[2.0]), first, second),
        finish(opcases.Case(name="size 1: only the centre", size=[1]), first, second),
        finish(opcases.Case(name="large gains saturate", gain=[40.0, -40.0], size=[3, 7, 5]), first, second),
        finish(opcases.Case(name="fewer rows than the large window"), lab8(small[:14]), lab8(blurred(small[:14]))),
        finish(opcases.Case(name="fewer columns than the large window"), lab8(small[:, :14]),
               lab8(blurred(small[:, :14]))),
        finish(opcases.Case(name="exactly the large window"), lab8(small[:15, :15]), lab8(blurred(small[:15, :15]))),
        finish(opcases.Case(name="mask parts are not carried", size=[3, 9, 5]), first, second, masks=1, rng=rng),
    ]
    return out + (corpus_cases(corpus) if corpus else [])


def main():
    opcases.write(sys.argv[1], cases(sys.argv[2] if len(sys.argv) > 2 else ""))


if __name__ == "__main__":
    main()
