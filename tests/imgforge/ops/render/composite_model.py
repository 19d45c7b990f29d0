#!/usr/bin/env python3
"""Judges whole runs of the composites shadow, softedge and sheenprint (composite_test.cpp).

Usage: composite_model.py CASES. Each case carries the run's output rows ("out", scanline
interleaved, 8-bit parts) and what the run was given; the model writes a "verdict" field
into every case: "ok", or what it found wrong.

  shadow      w, h (input), d, value (the flat input), lo, hi (texture range): the output is
              (w + d) x (h + d), the input at its upper left, every other pixel in [lo, hi].
  softedge    w, h, t (border), start (ramp start), data "in": the image part is the input;
              the mask is start at the corners and on the edges, M (255) inside the border,
              and rises toward the inside along the middle row and column.
  sheenprint  w, h, parts (image separations), dot_a (128 thresholds, 8 rows of 16), shift
              (the halftone's phase step per band of 8 rows), split (first column of the
              gloss 255 half), mask (the mask value expected, -1 for none): in each separation the left
              half's pixels are on exactly where dot A's threshold at that pixel lies at or
              below one level, and the right half's where dot B's (A's rows 3 2 1 0 7 6 5 4)
              lies at or below the same level; the mask part is flat at mask.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def planes(case, parts):
    w, h = case.number("w"), case.number("h")
    out = np.frombuffer(case.data["out"], dtype=np.uint8)
    if out.size != w * h * parts:
        return None
    return out.reshape(h, parts, w)


def judge_shadow(case):
    w, h, d = case.number("w"), case.number("h"), case.number("d")
    ow, oh = w + d, h + d
    out = np.frombuffer(case.data["out"], dtype=np.uint8)
    if out.size != ow * oh:
        return "output holds %d bytes, %d x %d needs %d" % (out.size, ow, oh, ow * oh)
    img = out.reshape(oh, ow)
    if not (img[:h, :w] == case.number("value")).all():
        return "the image is not at the upper left"
    around = np.concatenate([img[:h, w:].ravel(), img[h:, :].ravel()])
    lo, hi = case.number("lo"), case.number("hi")
    if around.min() < lo or around.max() > hi:
        return "texture from %d to %d, outside [%d, %d]" % (around.min(), around.max(), lo, hi)
    if len(np.unique(around)) < 2:
        return "the texture is flat"
    return "ok"


def judge_softedge(case):
    w, h, t, start = case.number("w"), case.number("h"), case.number("t"), case.number("start")
    p = planes(case, 2)
    if p is None:
        return "output is not an image with a mask of %d x %d" % (w, h)
    src = np.frombuffer(case.data["in"], dtype=np.uint8).reshape(h, w)
    if not (p[:, 0, :] == src).all():
        return "the image part changed"
    mask = p[:, 1, :].astype(int)
    for y, x in ((0, 0), (0, w - 1), (h - 1, 0), (h - 1, w - 1), (h // 2, 0), (0, w // 2)):
        if mask[y, x] != start:
            return "mask %d at (%d, %d), the ramp starts at %d" % (mask[y, x], x, y, start)
    inner = mask[t:h - t, t:w - t]
    if inner.size and not (inner == 255).all():
        return "inside the border the mask is not 255"
    row, col = mask[h // 2, :t], mask[:t, w // 2]
    if (np.diff(row) < 0).any() or (np.diff(col) < 0).any() or row[-1] <= start:
        return "the mask does not rise from the edge inward"
    return "ok"


def on_below_one_level(bits, thresholds):
    """True when the on pixels are exactly those whose threshold is at most some level."""
    on, off = thresholds[bits], thresholds[~bits]
    return on.size == 0 or off.size == 0 or on.max() < off.min()


def judge_sheenprint(case):
    w, h, parts, split = case.number("w"), case.number("h"), case.number("parts"), case.number("split")
    mask = case.number("mask")
    p = planes(case, parts + (1 if mask >= 0 else 0))
    if p is None:
        return "output is not %d separations%s of %d x %d" % (parts, " and a mask" if mask >= 0 else "", w, h)
    a = np.array(case.numbers("dot_a")).reshape(8, 16)
    b = a[[3, 2, 1, 0, 7, 6, 5, 4], :]
    shift = case.number("shift")
    ys, xs = np.mgrid[0:h, 0:w]
    col = (xs + shift * (ys // 8)) % 16
    thr_a, thr_b = a[ys % 8, col], b[ys % 8, col]
    left, right = xs < split, xs >= split
    differs = False
    for s in range(parts):
        sep = p[:, s, :]
        values = np.unique(sep)
        if not set(values.tolist()) <= {0, 255}:
            return "separation %d holds values other than 0 and 255" % s
        # Which value is "on" is the halftone's; each half must agree with one choice.
        for on_value in (0, 255):
            bits = sep == on_value
            if on_below_one_level(bits[left], thr_a[left]) and on_below_one_level(bits[right], thr_b[right]):
                levels_a = thr_a[left][bits[left]]
                levels_b = thr_b[right][bits[right]]
                # The same level in both halves: the same count of thresholds in one cell.
                na = np.count_nonzero(bits[:8, :16]) if split >= 16 else None
                nb = np.count_nonzero(bits[:8, split:split + 16]) if w - split >= 16 else None
                if na is not None and nb is not None and na != nb:
                    return "separation %d: %d pixels on in a cell of dot A, %d of dot B" % (s, na, nb)
                if levels_a.size and levels_b.size and levels_a.max() != levels_b.max():
                    return "separation %d: the halves stop at different levels" % s
                differs = differs or not (bits[:8, :16] == bits[:8, split:split + 16]).all()
                break
        else:
            return "separation %d does not follow dot A on the left and dot B on the right" % s
    if not differs:
        return "no separation shows the two dots apart"
    if mask >= 0 and not (p[:, parts, :] == mask).all():
        return "the mask is not flat at %d" % mask
    return "ok"


def main():
    path = sys.argv[1]
    cases = opcases.read(path)
    for case in cases:
        kind = case["kind"]
        case["verdict"] = {"shadow": judge_shadow, "softedge": judge_softedge, "sheenprint": judge_sheenprint}[kind](case)
    opcases.write(path, cases)


if __name__ == "__main__":
    main()
