#!/usr/bin/python3
"""The map and comparison of the background-estimate binarization where the map before
smoothing is one level t everywhere (contrast level 255).

Usage: binbackground_model.py DIR
DIR/manifest holds lines "NAME W H MW MH T F": the page is NAME.src (W x H bytes), the
map at estimate scale MW x MH holds T. The map is smoothed to the mean of each sample's
eight neighbours (samples outside the map count 0, sum >> 3), each sample repeated F x F
times, and looked up for page pixel (x, y) at column floor(x * floor(F MW * 65536 / W) /
65536) (rows alike). Writes NAME.exp: W x H bytes, 1 where (page >> 1) < (map >> 1).
T "local" gives the local level everywhere (a contrast mask that covers the page): from
the estimates NAME.xf, NAME.nf, NAME.xh, NAME.nh (MW x MH bytes each),
L = (Nf >> 1) + (Xf >> 1) - (Xf - Xh) + (Nh - Nf) per sample, clamped to 0..255.
"""
import os
import sys

import numpy as np


def main():
    d = sys.argv[1]
    with open(os.path.join(d, "manifest")) as f:
        for line in f:
            name, w, h, mw, mh, t, fac = line.split()
            w, h, mw, mh, fac = map(int, (w, h, mw, mh, fac))
            if t == "local":
                est = {k: np.fromfile(os.path.join(d, name + "." + k), dtype=np.uint8)
                       .reshape(mh, mw).astype(int) for k in ("xf", "nf", "xh", "nh")}
                t = np.clip((est["nf"] >> 1) + (est["xf"] >> 1) - (est["xf"] - est["xh"])
                            + (est["nh"] - est["nf"]), 0, 255)
            else:
                t = int(t)
            page = np.fromfile(os.path.join(d, name + ".src"), dtype=np.uint8).reshape(h, w).astype(int)
            m = np.zeros((mh + 2, mw + 2), dtype=int)
            m[1:-1, 1:-1] = t
            s = sum(m[1 + dy:mh + 1 + dy, 1 + dx:mw + 1 + dx]
                    for dy in (-1, 0, 1) for dx in (-1, 0, 1) if (dx, dy) != (0, 0)) >> 3
            e = np.kron(s, np.ones((fac, fac), dtype=int))
            ew, eh = e.shape[1], e.shape[0]
            cols = (np.arange(w) * ((ew * 65536) // w)) // 65536
            rows = (np.arange(h) * ((eh * 65536) // h)) // 65536
            thr = e[np.ix_(rows, cols)]
            out = ((page >> 1) < (thr >> 1)).astype(np.uint8)
            out.tofile(os.path.join(d, name + ".exp"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
