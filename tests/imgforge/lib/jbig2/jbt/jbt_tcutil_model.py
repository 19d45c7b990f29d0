#!/usr/bin/env python3
"""The box painters' coverage and blend rules, apart from our code.

  jbt_tcutil_model.py IN OUT

IN: a text line "FUNC W H LEFT TOP MW MH COLOUR" (COLOUR 0xRRGGBB in decimal), then the
destination (H x W x 3 bytes, or H x W for "scaled"), the source (MH x MW x 3), the first
and the second mask (MH x MW bytes of 0 or 1). Boxes are clipped on the right and bottom.
c = 2 x second + first; blend(a, b) = (2a + b) // 3 per channel; a colour's pixel bytes are
its low byte first. OUT: the destination after the call.
"""
import sys

import numpy as np


def main():
    data = open(sys.argv[1], "rb").read()
    head, rest = data.split(b"\n", 1)
    func, w, h, left, top, mw, mh, colour = head.split()
    w, h, left, top, mw, mh, colour = map(int, (w, h, left, top, mw, mh, colour))
    depth = 1 if func == b"scaled" else 3
    buf = np.frombuffer(rest, dtype=np.uint8)
    n = w * h * depth
    dest = buf[:n].reshape(h, w, depth).astype(np.int32).copy()
    src = buf[n:n + mw * mh * 3].reshape(mh, mw, 3).astype(np.int32)
    m1 = buf[n + mw * mh * 3:n + mw * mh * 4].reshape(mh, mw).astype(np.int32)
    m2 = buf[n + mw * mh * 4:n + mw * mh * 5].reshape(mh, mw).astype(np.int32)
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
    open(sys.argv[2], "wb").write(dest.astype(np.uint8).tobytes())


if __name__ == "__main__":
    main()
