#!/usr/bin/env python3
"""The box painters' coverage and blend rules, apart from our code.

  jbt_tcutil_model.py CASES ANSWERS

Each case (tests/support/opcases.py) names its painter in "func" and has "w", "h", "left",
"top", "mw", "mh" and "colour" (0xRRGGBB in decimal), and blocks "dest" (h x w x 3 bytes, or
h x w for "scaled"), "src" (mh x mw x 3), "mask1" and "mask2" (mh x mw bytes of 0 or 1).
Boxes are clipped on the right and bottom. c = 2 x second + first; blend(a, b) =
(2a + b) // 3 per channel; a colour's pixel bytes are its low byte first. The answer adds
block "out": the destination after the call.
"""
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[5] / "tests" / "support"))
import opcases  # noqa: E402


def paint(case):
    func = case["func"].encode("ascii")
    w, h, left, top, mw, mh, colour = (case.number(k) for k in ("w", "h", "left", "top", "mw", "mh", "colour"))
    depth = 1 if func == b"scaled" else 3

    def block(key, *shape):
        return np.frombuffer(case.data[key], dtype=np.uint8).reshape(*shape).astype(np.int32)

    dest = block("dest", h, w, depth).copy()
    src = block("src", mh, mw, 3)
    m1 = block("mask1", mh, mw)
    m2 = block("mask2", mh, mw)
    cw, ch = min(mw, w - left), min(mh, h - top)
    d = dest[top:top + ch, left:left + cw]
    s = src[:ch, :cw]
    c = (2 * m2 + m1)[:ch, :cw]
    col = np.array([colour & 255, colour >> 8 & 255, colour >> 16 & 255], dtype=np.int32)
    colimg = np.broadcast_to(col, d.shape) if depth == 3 else None

    def blend(a, b):
        return (2 * a + b) // 3

    if func == b"sampled":
        d[m1[:ch, :cw] == 1] = s[m1[:ch, :cw] == 1]
    elif func == b"sampled_scaled":
        out = d.copy()
        out[c == 1] = s[c == 1]
        out[c == 3] = blend(s, d)[c == 3]
        out[c == 2] = blend(d, s)[c == 2]
        d[...] = out
    elif func == b"rgb":
        d[m1[:ch, :cw] == 1] = col
    elif func == b"rgb_scaled":
        out = d.copy()
        out[c == 1] = col
        out[c == 3] = blend(colimg, d)[c == 3]
        out[c == 2] = blend(d, colimg)[c == 2]
        d[...] = out
    elif func == b"scaled":
        g = d[..., 0]
        g[c == 1] = 0
        g[c == 3] = 85
        g[c == 2] = 170
    return dest.astype(np.uint8).tobytes()


def main():
    cases = opcases.read(sys.argv[1])
    for case in cases:
        case.data["out"] = paint(case)
    opcases.write(sys.argv[2], cases)


if __name__ == "__main__":
    main()
