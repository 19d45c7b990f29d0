#!/usr/bin/env python3
"""Model of filter: real mode by SciPy (ndimage.correlate of v.k and of k over the taps
inside the image and the mask, or ndimage.generic_filter where a sigma range picks the taps
per pixel), integer mode by NumPy (the kernel's border ring copied, truncating division).

Usage: filter_model.py CASEFILE

Each case gives the image (depth, parts, mask, extra, width, lines, interleave 0 scanline or
1 pixel, bottomup) and the arguments (file, filter0/filter1, gaussian, fast, bias, sigma,
window, separations, omegatag with the tag plane's header fields in tagtext); "in" holds the
lines as the engine lays them without alignment, "out" what filter must make of them. A
case with "tolerance" may differ by 1 on a few samples (fractional kernels summed in
another order).
"""
import os
import sys

import numpy as np
from scipy import ndimage

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def kernel_grid(text):
    """A kernel text as the engine reads it: sizes made odd, missing values repeat."""
    words = text.split()
    nums = []
    for w in words:
        try:
            nums.append(float(w))
        except ValueError:
            break
    width = int(nums[0]) if len(nums) > 0 else 0
    height = int(nums[1]) if len(nums) > 1 else 0
    coef = nums[2:]
    grid = np.zeros((height | 1, width | 1))
    last, i = 0.0, 0
    for r in range(height):
        for c in range(width):
            if i < len(coef):
                last = coef[i]
            i += 1
            grid[r, c] = last
    return grid


def binomial(n):
    row = [1]
    for _ in range(n - 1):
        row = [1] + [row[i] + row[i + 1] for i in range(len(row) - 1)] + [1]
    return row


def gaussian_grid(w, h):
    grid = np.zeros((h | 1, w | 1))
    grid[:h, :w] = np.outer(binomial(h), binomial(w))
    return grid


def centred(grids):
    kh = max(g.shape[0] for g in grids)
    kw = max(g.shape[1] for g in grids)
    out = []
    for g in grids:
        p = np.zeros((kh, kw))
        t, l = (kh - g.shape[0]) // 2, (kw - g.shape[1]) // 2
        p[t:t + g.shape[0], l:l + g.shape[1]] = g
        out.append(p)
    return out


def finish(num, den, bias, top):
    q = np.where(den != 0, num / np.where(den != 0, den, 1), num)
    return np.floor(np.clip(q + bias + 0.5, 0, top)).astype(np.int64)


def real_filter(plane, mask, k, bias, top):
    """Every pixel's real result (the caller keeps only those filtered): taps outside the
    image are the constant 0 of both correlations, masked taps weigh 0 in both."""
    v = plane.astype(np.float64)
    m = np.ones_like(v) if mask is None else (mask != 0).astype(np.float64)
    num = ndimage.correlate(v * m, k, mode="constant", cval=0.0)
    den = ndimage.correlate(m, k, mode="constant", cval=0.0)
    return finish(num, den, bias, top)


def sigma_filter(plane, mask, k, sigma, bias, top):
    """As real_filter, the taps chosen per pixel within sigma of the centre by SciPy's
    generic_filter: out-of-image and masked taps are NaN. A masked centre is NaN too, but
    such a pixel is copied."""
    v = plane.astype(np.float64)
    vm = v if mask is None else np.where(mask != 0, v, np.nan)
    flat = k.ravel()
    mid = flat.size // 2

    def taps(values, want):
        ok = ~np.isnan(values) & (np.abs(values - values[mid]) <= sigma)
        return np.sum(values[ok] * flat[ok]) if want == 0 else np.sum(flat[ok])

    num = ndimage.generic_filter(vm, taps, size=k.shape, mode="constant", cval=np.nan, extra_arguments=(0,))
    den = ndimage.generic_filter(vm, taps, size=k.shape, mode="constant", cval=np.nan, extra_arguments=(1,))
    return finish(num, den, bias, top)


def trunc_int(x):
    return int(np.trunc(x))


def integer_filter(plane, k, bias, top, y0, y1, x0, x1, out):
    ik = np.trunc(k).astype(np.int64)
    d = trunc_int(k.sum())
    hh, hw = k.shape[0] // 2, k.shape[1] // 2
    v = plane.astype(np.int64)
    for y in range(y0 + hh, y1 - hh + 1):
        for x in range(x0 + hw, x1 - hw + 1):
            s = int(np.sum(v[y - hh:y + hh + 1, x - hw:x + hw + 1] * ik))
            if d != 0:
                s = abs(s) // abs(d) * (1 if (s >= 0) == (d > 0) else -1)
            out[y, x] = min(max(bias + s, 0), top)


def pack(img, case):
    """img: lines x parts x width samples, as the engine lays them out."""
    dt = np.uint8 if case["depth"] == 8 else np.dtype("<u2")
    extra = case.get("extra", 0)
    out = b""
    for y in range(img.shape[0]):
        if case.get("interleave", 0) == 1:
            out += img[y].T.astype(dt).tobytes()
        else:
            for p in range(img.shape[1]):
                d = np.uint8 if p >= img.shape[1] - extra else dt
                out += img[y, p].astype(d).tobytes()
    return out


def model(case, img):
    depth = case["depth"]
    top = (1 << depth) - 1
    parts, mask_parts = case["parts"], case.get("mask", 0)
    lines, width = img.shape[0], img.shape[2]
    if "gaussian" in case:
        grids = [gaussian_grid(*case["gaussian"])]
    elif "filter0" in case:
        grids = [kernel_grid(case[f"filter{n}"]) for n in range(2) if f"filter{n}" in case]
    else:
        grids = [kernel_grid(case.get("file", "3 3 1 1 1 1 1 1 1 1 1"))]
    grids = centred(grids)
    bias = case.get("bias", 0)
    sig = case.get("sigma")
    x, y, w, h = case.get("window", (0, 0, width, lines))
    x0, y0 = max(0, x), max(0, y)
    x1, y1 = min(width, x + w) - 1, min(lines, y + h) - 1
    if case.get("bottomup"):
        hh_ = y1 - y0 + 1
        y0 = lines - hh_ - y0
        y1 = y0 + hh_ - 1
    seps = case.get("separations", list(range(parts)))
    mask = img[:, parts] if mask_parts and not case.get("fast") else None
    tagmap = case.get("tagmap")  # kernel number per tag value
    tags = img[:, parts + mask_parts] if tagmap is not None else None
    out = img.copy()
    for p in seps:
        if p >= parts:
            continue
        if case.get("fast"):
            res = out[:, p].copy()
            integer_filter(img[:, p], grids[0], bias, top, y0, y1, x0, x1, res)
            if tags is not None:
                choice = np.vectorize(lambda t: tagmap[t])(tags)
                r2 = out[:, p].copy()
                integer_filter(img[:, p], grids[1], bias, top, y0, y1, x0, x1, r2)
                res = np.where(choice == 0, res, np.where(choice == 1, r2, img[:, p]))
            out[:, p] = res
            continue
        results = []
        for g in grids:
            if sig is not None and any(s > 0 for s in sig):
                s = max(sig[p], 0) if p < len(sig) else 0
                results.append(sigma_filter(img[:, p], mask, g, s, bias, top))
            else:
                results.append(real_filter(img[:, p], mask, g, bias, top))
        res = results[0]
        if tags is not None:
            choice = np.vectorize(lambda t: tagmap[t])(tags)
            res = np.where(choice == 0, results[0], np.where(choice == 1, results[-1], img[:, p]))
        keep = np.ones((lines, width), dtype=bool)
        keep[y0:y1 + 1, x0:x1 + 1] = False
        if mask is not None:
            keep |= mask == 0
        out[:, p] = np.where(keep, img[:, p], res)
    return out


def make(name, rng, depth=8, parts=1, width=23, lines=17, fill=None, **args):
    c = opcases.Case(name=name, depth=depth, parts=parts, width=width, lines=lines, **args)
    total = parts + args.get("mask", 0) + args.get("extra", 0)
    img = rng.integers(0, 1 << depth, (lines, total, width))
    if fill is not None:
        img = fill(img)
    c.data["in"] = pack(img, c.fields)
    c.data["out"] = pack(model(c.fields, img), c.fields)
    return c


def with_mask(img):
    img[:, -1] = np.where(img[:, -1] % 4 == 0, 0, 255)
    return img


def with_mask16(img):
    img[:, -1] = np.where(img[:, -1] % 4 == 0, 0, 65535)
    return img


def ramp_steps(img):
    # Neighbours 7 apart on every side: a sigma below 7 keeps the centre alone.
    lines, _, width = img.shape
    yy, xx = np.mgrid[0:lines, 0:width]
    img[:, 0] = (7 * xx + 21 * yy) % 250
    return img


def tagged(img):
    img[:, -1] = img[:, -1] % 3  # 0: no tag, 1: Function.Picture, 2: Function.Text
    return img


def cases():
    rng = np.random.default_rng(22101)
    frac = "3 3 0.137 0.291 0.113 0.267 0.931 0.241 0.109 0.313 0.127"
    return [
        make("default 3 x 3 box", rng),
        make("3 x 3 binomial text, 16 bits, two parts", rng, depth=16, parts=2, file="3 3 1 2 1 2 4 2 1 2 1"),
        make("Laplacian with bias 128", rng, file="3 3 0 -1 0 -1 4 -1 0 -1 0", bias=128),
        make("5 x 5 in a window", rng, width=31, lines=19, file="5 5 " + " ".join(str(v) for v in range(1, 26)),
             window=[3, 2, 20, 12]),
        make("2 2 1 1 1 1: ones in the top-left of a 3 x 3 grid", rng, file="2 2 1 1 1 1"),
        make("an early end repeats the last value", rng, file="3 3 1 2 3"),
        make("gaussian 4 4", rng, width=19, lines=13, gaussian=[4, 4]),
        make("gaussian 7 3, 16 bits", rng, depth=16, gaussian=[7, 3]),
        make("gaussian 21 21: products pass 32 bits", rng, width=30, lines=26, gaussian=[21, 21]),
        make("gaussian 35 35: products near 64 bits", rng, depth=16, width=40, lines=38, gaussian=[35, 35],
             tolerance=1),
        make("sigma 10 on steps of 7 and 14", rng, fill=ramp_steps, sigma=[10], bias=3),
        make("sigma 5 keeps the centre alone", rng, fill=ramp_steps, sigma=[5]),
        make("zero centre and sigma 5: total 0 gives the bias", rng, fill=ramp_steps, sigma=[5],
             file="3 3 1 1 1 1 0 1 1 1 1", bias=9),
        make("masked pixels copied, masked taps left out", rng, mask=1, fill=with_mask),
        make("masked, 16 bits", rng, depth=16, mask=1, fill=with_mask16, file="3 3 1 2 1 2 4 2 1 2 1"),
        make("pixel interleave RGB", rng, parts=3, interleave=1, file="3 5 1 2 3 2 1 2 3 4 3 2 1 2 3 2 1"),
        make("pixel interleave with a mask", rng, parts=3, mask=1, interleave=1, fill=with_mask),
        make("16-bit clamp", rng, depth=16, file="1 1 3", bias=20000),
        make("separations 0 and 2 of three parts", rng, parts=3, separations=[0, 2]),
        make("separations naming only the mask part", rng, mask=1, fill=with_mask, separations=[1]),
        make("bottom-up window", rng, width=21, lines=15, window=[2, 1, 10, 5], bottomup=1),
        make("fractional kernel", rng, width=211, lines=97, file=frac, tolerance=1),
        make("fast 3 x 3 box", rng, fast=1),
        make("fast 3 x 3 binomial, a bias near the top", rng, fast=1, file="3 3 1 2 1 2 4 2 1 2 1", bias=250),
        make("fast 5 x 5 binomial: sums near 16 bits", rng, fast=1, width=40,
             file="5 5 1 4 6 4 1 4 16 24 16 4 6 24 36 24 6 4 16 24 16 4 1 4 6 4 1"),
        make("5 x 5 binomial: sums near 16 bits", rng, width=40,
             file="5 5 1 4 6 4 1 4 16 24 16 4 6 24 36 24 6 4 16 24 16 4 1 4 6 4 1"),
        make("fast 5 x 3, 16 bits, bias", rng, depth=16, fast=1, file="5 3 1 2 3 2 1 2 3 4 3 2 1 2 3 2 1", bias=5),
        make("fast Laplacian: negatives become 0", rng, fast=1, file="3 3 0 -1 0 -1 4 -1 0 -1 0"),
        make("fast coefficients 0.5 give the bias", rng, fast=1, file="3 3 " + " ".join(["0.5"] * 9), bias=17),
        make("fast with a window", rng, fast=1, width=29, window=[4, 3, 15, 9]),
        make("fast on pixel interleave", rng, parts=3, interleave=1, fast=1),
        make("fast with large coefficients on 16 bits", rng, depth=16, fast=1, file="3 3 " + " ".join(["40000"] * 9)),
        make("two kernels by tag", rng, parts=2, extra=1, fill=tagged, filter0="3 3 1 1 1 1 1 1 1 1 1",
             filter1="5 5 " + " ".join(["1"] * 25), omegatag="0: Function.Picture, 1: Function.Text",
             tagmap=[-1, 0, 1] + [-1] * 253),
        make("two kernels by tag, fast", rng, parts=2, extra=1, fill=tagged, fast=1, filter0="3 3 1 1 1 1 1 1 1 1 1",
             filter1="3 3 0 0 0 0 2 0 0 0 0", omegatag="0: Function.Picture, 1: Function.Text",
             tagmap=[-1, 0, 1] + [-1] * 253),
        make("one kernel by tag on pixel interleave", rng, parts=2, extra=1, interleave=1, fill=tagged,
             omegatag="Function.Text", tagmap=[-1, -1, 0] + [-1] * 253),
    ]


def main():
    opcases.write(sys.argv[1], cases())


if __name__ == "__main__":
    main()
