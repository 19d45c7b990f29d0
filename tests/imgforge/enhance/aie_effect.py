#!/usr/bin/python3
"""Alters a page as a scan may come (darker, lighter or tinted) and judges the correction the
enhancement analysis recommends for it, with no part of the analysis's own rules.

aie_effect.py make IMAGE W H CHANNELS KIND OUT      writes the altered page (raw bytes); KIND
                                                    dark, light, tint or flat (x -> 64 + x / 2)
aie_effect.py judge IMAGE W H CHANNELS RECORD       prints the 90 % luminance range's distance
                                                    from 25..230 and the spread of the
                                                    channel means over their mean (the
                                                    cast, whatever the exposure), before
                                                    and after the record's curves, then the
                                                    width of the 90 % range before and after"""
import struct
import sys

import numpy as np


def load(path, w, h, ch):
    return np.fromfile(path, dtype=np.uint8).reshape(h, w, ch).astype(np.float64)


def measures(img):
    if img.shape[2] == 3:
        y = 0.299 * img[:, :, 0] + 0.587 * img[:, :, 1] + 0.114 * img[:, :, 2]
    else:
        y = img[:, :, 0]
    lo, hi = np.percentile(y, 5), np.percentile(y, 95)
    means = img.reshape(-1, img.shape[2]).mean(axis=0)
    return abs(lo - 25) + abs(hi - 230), float((means.max() - means.min()) / means.mean()), hi - lo


def main():
    mode, path, w, h, ch = sys.argv[1:6]
    w, h, ch = int(w), int(h), int(ch)
    img = load(path, w, h, ch)
    if mode == "make":
        kind, out = sys.argv[6:8]
        if kind == "dark":
            img = 255.0 * (img / 255.0) ** 1.5
        elif kind == "flat":
            img = 64.0 + np.floor(img / 2.0)
        elif kind == "light":
            img = 255.0 * (img / 255.0) ** (1 / 1.5)
        else:
            img = img * np.array([1.1, 1.0, 0.9])[: ch]
        np.clip(np.rint(img), 0, 255).astype(np.uint8).tofile(out)
        return
    rec = open(sys.argv[6], "rb").read()
    bits = struct.unpack_from("=i", rec, 60)[0]
    n = 1 << bits
    curves = [np.array(struct.unpack_from("=%di" % n, rec, 64 + 4 * n * c)) for c in range(3)]
    idx = (img.astype(np.int64) * n) // 256
    after = np.stack([curves[c][idx[:, :, c]] * 256 // n for c in range(ch)], axis=2).astype(np.float64)
    (r0, s0, w0), (r1, s1, w1) = measures(img), measures(after)
    print("%f %f %f %f %f %f" % (r0, s0, r1, s1, w0, w1))


if __name__ == "__main__":
    main()
