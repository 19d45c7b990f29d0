#!/usr/bin/env python3
"""Cases of the auto-window build step, with the awBldWin plane a NumPy model expects.

  awbldwin_model.py CASEFILE   writes the cases: "filt" (1 where awLineFilt.yes) and "ht"
                               (1 where htProtect.yes) planes, lines x width, the arguments
                               (lpp, mw, fillholes; -1 when not given), lfht, and "want",
                               1 where awBldWin.yes must be set

The regions are those of scipy.ndimage.label, 4-connected, per value (2 inside
awLineFilt.yes, 1 outside), the outside regions touching the top edge being one region
that comes first. A region is a window when it is inside, has at least mw pixels and
halftone * 100 // pixels >= lpp. With fillholes F, a region b of fewer than F pixels is
looked up in the order of the regions' first pixels (raster order): the first region o of
another value whose bounding box holds b's strictly on all four sides encloses it; when o
is inside, b takes o's window flag.
"""
import os
import sys

import numpy as np
from scipy import ndimage

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def regions(filt):
    """[(value, mask)] in the order awlineseg's roots come in."""
    h, w = filt.shape
    out = []
    for value, plane in ((2, filt == 1), (1, filt == 0)):
        lab, n = ndimage.label(plane)
        top = set(lab[0][lab[0] > 0].tolist()) if value == 1 else set()
        if top:
            out.append((-1, value, np.isin(lab, list(top))))
        for r in range(1, n + 1):
            if r in top:
                continue
            m = lab == r
            out.append((int(np.flatnonzero(m.ravel())[0]), value, m))
    out.sort(key=lambda t: t[0])
    return [(v, m) for _, v, m in out]


def expect(filt, ht, lpp=50, mw=60000, fill=None):
    rs = regions(filt)
    info = []
    for value, m in rs:
        ys, xs = np.nonzero(m)
        pixels = int(m.sum())
        halftone = int(ht[m].sum())
        window = value == 2 and pixels >= mw and halftone * 100 // pixels >= lpp
        info.append(dict(value=value, mask=m, pixels=pixels, window=window,
                         box=(xs.min(), ys.min(), xs.max() + 1, ys.max())))
    flags = [r["window"] for r in info]
    if fill is not None:
        for k, b in enumerate(info):
            if b["pixels"] >= fill:
                continue
            for j, o in enumerate(info):
                ob, bb = o["box"], b["box"]
                if (j != k and o["value"] != b["value"] and ob[0] < bb[0] and ob[1] < bb[1] and ob[2] > bb[2]
                        and ob[3] > bb[3]):
                    if o["value"] != 1:
                        flags[k] = o["window"]
                    break
    want = np.zeros(filt.shape, np.uint8)
    for r, f in zip(info, flags):
        if f:
            want[r["mask"]] = 1
    return want


def thresholds_page():
    """Four regions of about 60000 pixels: a window (half halftone), one pixel short, a
    halftone share of 49 %, and a fully halftone region outside awLineFilt.yes."""
    filt = np.zeros((420, 620), np.uint8)
    ht = np.zeros_like(filt)
    filt[5:205, 5:305] = 1
    ht[5:205, 5:305] = (np.indices((200, 300)).sum(0) % 2).astype(np.uint8)  # exactly 30000
    filt[5:205, 310:610] = 1
    filt[5, 310] = 0  # 59999 pixels
    ht[5:205, 310:610] = 1
    filt[210:410, 5:305] = 1
    ht[210:410, 5:305].flat[:29999] = 1  # 49.998 % rounds down to 49
    filt[210:412, 309:611] = 1  # a one-pixel frame around 60000 outside pixels
    filt[211:411, 310:610] = 0
    ht[211:411, 310:610] = 1
    return filt, ht


def holes_page():
    """A window with holes of 99 and 100 pixels, and one of 60 whose box shares the
    window's top side (sealed above by a separate inside strip)."""
    filt = np.zeros((280, 330), np.uint8)
    filt[10:261, 10:311] = 1
    filt[50:59, 50:61] = 0  # 9 x 11 = 99
    filt[100:110, 100:110] = 0  # 100
    filt[10:16, 200:210] = 0  # touches the top side of the window's box
    filt[9, 200:210] = 1  # only diagonal contact with the window: a region of its own
    filt[150:160, 250:256] = 0  # 60 pixels, well inside
    return filt, np.ones_like(filt)


def blobs(rng, h, w):
    noise = ndimage.gaussian_filter(rng.random((h, w)), 6)
    filt = (noise > np.median(noise)).astype(np.uint8)
    ht = (ndimage.gaussian_filter(rng.random((h, w)), 4) > 0.5).astype(np.uint8)
    return filt, ht


def make(path):
    rng = np.random.default_rng(220)
    made = []

    def add(name, filt, ht, lfht=0, lpp=None, mw=None, fill=None):
        eff_ht = np.ones_like(filt) if lfht else ht
        want = expect(filt, eff_ht, 50 if lpp is None else lpp, 60000 if mw is None else mw, fill)
        made.append(opcases.Case(name=name, width=filt.shape[1], lines=filt.shape[0], lfht=lfht,
                                 lpp=-1 if lpp is None else lpp, mw=-1 if mw is None else mw,
                                 fillholes=-1 if fill is None else fill,
                                 data={"filt": filt.tobytes(), "ht": ht.tobytes(), "want": want.tobytes()}))

    f, h = thresholds_page()
    add("thresholds at the defaults", f, h)
    add("lpp 49 and mw 59999", f, h, lpp=49, mw=59999)
    f, h = holes_page()
    add("holes kept without fillholes", f, h, lfht=1)
    add("fillholes 100", f, h, lfht=1, fill=100)
    add("fillholes 61", f, h, lfht=1, fill=61)
    for i in range(3):
        f, h = blobs(rng, 150, 200)
        add("blobs %d" % i, f, h, lpp=40, mw=400, fill=300)
    opcases.write(path, made)


if __name__ == "__main__":
    make(sys.argv[1])
