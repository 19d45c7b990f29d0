#!/usr/bin/env python3
"""Judges the token-compression handle's streams with jbig2dec and NumPy.

  jbt_api_model.py CASES ANSWERS

Each case (tests/support/opcases.py) holds an embedded stream in block "jb2" (a section's
dictionary block, then one page's position block), its source page in block "ref" (P4)
and "mode": "lossless", or "lossy" with the largest "share" of pixels that may differ.
jbig2dec -e -v3 decodes the stream; any WARNING, ERROR or FATAL line fails the case.
Lossless: the page must equal its source. Lossy: at most share of the pixels may differ,
and the difference opened by a 3 x 3 square must be empty (no error spot of 3 x 3 pixels
or more). The answer adds "verdict" ("agrees", or the failure), "share_ppm" (the share of
differing pixels in parts per million) and block "decoded": jbig2dec's page.
"""
import os
import sys

import numpy as np
from scipy import ndimage

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from jbt_segenc_model import jbig2dec, opcases, read_pbms  # noqa: E402


def judge(case):
    decoded, complaint = jbig2dec([case.data["jb2"]])
    if complaint:
        return complaint
    case.data["decoded"] = decoded
    got = read_pbms(decoded)
    want = read_pbms(case.data["ref"])[0]
    if len(got) != 1 or got[0].shape != want.shape:
        return f"{len(got)} pages, first {got[0].shape if got else None} against {want.shape}"
    diff = got[0] != want
    share = diff.sum() / diff.size
    case["share_ppm"] = int(share * 1e6)
    if case["mode"] == "lossless":
        if diff.any():
            y, x = np.argwhere(diff)[0]
            return f"pixel {x},{y} differs ({int(diff.sum())} differ)"
        return "agrees"
    if share > float(case["share"]):
        return f"{100 * share:.3f} % of the pixels differ"
    opened = ndimage.binary_opening(diff, structure=np.ones((3, 3), dtype=bool))
    if opened.any():
        y, x = np.argwhere(opened)[0]
        return f"a 3 x 3 error spot at {x},{y}"
    return "agrees"


def main():
    cases = opcases.read(sys.argv[1])
    for case in cases:
        case["verdict"] = judge(case)
    opcases.write(sys.argv[2], cases)


if __name__ == "__main__":
    main()
