#!/usr/bin/python3
"""Alters a page as a scan may come (darker, lighter or tinted) and judges the correction the
enhancement analysis recommends for it, with no part of the analysis's own rules.

aie_effect.py CASES OUT

Each case (tests/support/opcases.py) gives a page's "width", "height" and "channels" with
its pixels in block "in". With a "kind" (dark, light, tint or flat: x -> 64 + x / 2) the
model writes the altered page as "out"; with an analysis record in block "record" it adds
"range0" and "range1", the 90 % luminance range's distance from 25..230, "spread0" and
"spread1", the spread of the channel means over their mean (the cast, whatever the
exposure), and "width0" and "width1", the width of the 90 % range, each before and after
the record's curves."""
import struct
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests" / "support"))
import opcases  # noqa: E402


def load(case):
    w, h, ch = case.number("width"), case.number("height"), case.number("channels")
    return np.frombuffer(case.data["in"], dtype=np.uint8).reshape(h, w, ch).astype(np.float64)


def measures(img):
    if img.shape[2] == 3:
        y = 0.299 * img[:, :, 0] + 0.587 * img[:, :, 1] + 0.114 * img[:, :, 2]
    else:
        y = img[:, :, 0]
    lo, hi = np.percentile(y, 5), np.percentile(y, 95)
    means = img.reshape(-1, img.shape[2]).mean(axis=0)
    return abs(lo - 25) + abs(hi - 230), float((means.max() - means.min()) / means.mean()), hi - lo


def alter(img, kind):
    if kind == "dark":
        img = 255.0 * (img / 255.0) ** 1.5
    elif kind == "flat":
        img = 64.0 + np.floor(img / 2.0)
    elif kind == "light":
        img = 255.0 * (img / 255.0) ** (1 / 1.5)
    else:
        img = img * np.array([1.1, 1.0, 0.9])[: img.shape[2]]
    return np.clip(np.rint(img), 0, 255).astype(np.uint8).tobytes()


def judge(img, rec, case):
    ch = img.shape[2]
    bits = struct.unpack_from("=i", rec, 60)[0]
    n = 1 << bits
    curves = [np.array(struct.unpack_from("=%di" % n, rec, 64 + 4 * n * c)) for c in range(3)]
    idx = (img.astype(np.int64) * n) // 256
    after = np.stack([curves[c][idx[:, :, c]] * 256 // n for c in range(ch)], axis=2).astype(np.float64)
    (r0, s0, w0), (r1, s1, w1) = measures(img), measures(after)
    for key, v in (("range0", r0), ("spread0", s0), ("range1", r1), ("spread1", s1), ("width0", w0), ("width1", w1)):
        case[key] = "%f" % v


def main():
    cases = opcases.read(sys.argv[1])
    for case in cases:
        img = load(case)
        if "kind" in case:
            case.data["out"] = alter(img, case["kind"])
        else:
            judge(img, case.data["record"], case)
    opcases.write(sys.argv[2], cases)


if __name__ == "__main__":
    main()
