#!/usr/bin/env python3
"""Model of selections, in NumPy over the rasteriser's model (selection_model.py): the
window of the selection with its blur margin, the cut, and the mask part added (8 bits:
the value; 16 bits: the value times 257) or combined into a mask the image has
(floor(sample x value / 255)), extra parts carried; in the composite mode the inner
operation's output blended over the input by the mask as nmerge blends 8-bit samples,
(background x (255 - m) + foreground x m + 127) / 255.

Usage: selections_model.py CASEFILE            the mask-only cases, generated
       selections_model.py --judge IN OUT      composite cases a test wrote

A mask-only case: "text", "width", "lines", "depth" (8 or 16), "mask" (0, or the value of
an existing mask part), "extra" (0 or 1: one 8-bit extra part), "blur", "invert"; "in" the
input lines, "out" what selections makes of them, "window" the cut. A composite case:
"text", "width", "lines", "blur", "invert"; "in" the 8-bit grey input, "fg" the inner
operation's output over the whole input; the model adds "out".
"""
import os
import random
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402
import selection_model as sm  # noqa: E402


def window_of(model, W, H, blur, whole):
    win = model.window
    if whole or win is None:
        win = (0, 0, W, H)
    m = blur // 2
    x0, y0 = max(0, win[0] - m), max(0, win[1] - m)
    x1, y1 = min(W, win[0] + win[2] + m), min(H, win[1] + win[3] + m)
    if x1 <= x0 or y1 <= y0:
        return (0, 0, W, H)
    return (x0, y0, x1 - x0, y1 - y0)


def mask_of(text, W, H, blur, inside, first):
    m = sm.Model(text, W, H, blur, inside=inside, outside=255 - inside)
    rows, _ = m.rows(first)
    return m, rows


def mask_only(c):
    W, H, depth = c.number("width"), c.number("lines"), c.number("depth")
    blur, invert, existing, extra = c.number("blur"), c.number("invert"), c.number("mask"), c.number("extra")
    dt = np.uint8 if depth == 8 else np.uint16
    model = sm.Model(c["text"], W, H, blur)
    x, y, w, h = window_of(model, W, H, blur, invert)
    _, values = mask_of(c["text"], W, H, blur, 0 if invert else 255, y)
    values = values[:h, x:x + w].astype(np.int64)
    # The engine lays an extra part of a 16-bit image on an even byte count.
    xb = W + (W % 2 if depth == 16 else 0)
    line = W * (depth // 8) * (2 if existing else 1) + (xb if extra else 0)
    rows = np.frombuffer(c.data["in"], dtype=np.uint8).reshape(H, line)[y:y + h]
    sb = depth // 8
    img = rows[:, :W * sb].view(dt)[:, x:x + w]
    out = [img.astype(dt)]
    if existing:
        m = rows[:, W * sb:2 * W * sb].view(dt)[:, x:x + w].astype(np.int64)
        out.append((m * values // 255).astype(dt))
    else:
        out.append((values * (257 if depth == 16 else 1)).astype(dt))
    parts = [o.view(np.uint8).reshape(h, -1) for o in out]
    if extra:
        xs = rows[:, line - xb:][:, x:x + w]
        if depth == 16 and w % 2:
            xs = np.concatenate([xs, np.zeros((h, 1), dtype=np.uint8)], axis=1)
        parts.append(xs)
    c["window"] = [x, y, w, h]
    return np.concatenate(parts, axis=1).tobytes()


def composite(c):
    W, H, blur, invert = c.number("width"), c.number("lines"), c.number("blur"), c.number("invert")
    model = sm.Model(c["text"], W, H, blur)
    x, y, w, h = window_of(model, W, H, blur, False)
    _, values = mask_of(c["text"], W, H, blur, 255, y)
    m = values[:h, x:x + w].astype(np.int64)
    src = np.frombuffer(c.data["in"], dtype=np.uint8).reshape(H, W).astype(np.int64)
    fg = np.frombuffer(c.data["fg"], dtype=np.uint8).reshape(H, W).astype(np.int64)
    bg, top = (fg, src) if invert else (src, fg)
    out = bg.copy()
    win_bg, win_top = bg[y:y + h, x:x + w], top[y:y + h, x:x + w]
    out[y:y + h, x:x + w] = (win_bg * (255 - m) + win_top * m + 127) // 255
    return out.astype(np.uint8).tobytes()


def texts(rng):
    fixed = [
        "Selection:\n",
        "Selection:\nPoly:\n0.2 0.1\n0.8 0.3\n0.5 0.9\n",
        "Selection:\nOut\nRect:\n0.25 0.25\n0.75 0.25\n0.75 0.75\n0.25 0.75\n",
        "Selection:\nPoly:\nExclude\n0.1 0.1\n0.9 0.1\n0.5 0.9\n",
        "Selection:\nPoly:\n1.2 1.2\n1.5 1.2\n1.5 1.6\n",
    ]
    return fixed + [sm.gen_text(rng) for _ in range(12)]


def main():
    if sys.argv[1] == "--judge":
        cases = opcases.read(sys.argv[2])
        for c in cases:
            c.data["out"] = composite(c)
        opcases.write(sys.argv[3], cases)
        return
    rng = random.Random(1231)
    cases = []
    for k, text in enumerate(texts(rng)):
        for depth, existing, extra in ((8, 0, 0), (16, 0, 1), (8, 128, 1), (16, 30000, 0)):
            W, H = rng.randint(3, 30), rng.randint(2, 24)
            blur, invert = rng.choice([0, 0, 100, 200]), rng.random() < 0.3
            sb = depth // 8
            dt = np.uint8 if depth == 8 else np.uint16
            img = np.array([rng.randrange(1 << depth) for _ in range(W * H)], dtype=dt).reshape(H, W)
            parts = [img.view(np.uint8).reshape(H, W * sb)]
            if existing:
                parts.append(np.full((H, W), existing, dtype=dt).view(np.uint8).reshape(H, W * sb))
            if extra:
                xb = W + (W % 2 if depth == 16 else 0)
                ex = np.zeros((H, xb), dtype=np.uint8)  # the pad byte stays 0
                ex[:, :W] = np.array([rng.randrange(256) for _ in range(W * H)], dtype=np.uint8).reshape(H, W)
                parts.append(ex)
            c = opcases.Case(name=f"text {k} depth {depth} mask {existing} extra {extra} blur {blur} invert {int(invert)}",
                             text=text, width=W, lines=H, depth=depth, mask=existing, extra=extra, blur=blur,
                             invert=int(invert), data={"in": np.concatenate(parts, axis=1).tobytes()})
            c.data["out"] = mask_only(c)
            cases.append(c)
    # A blur of 10 widens the window by 5 on each side, and the image edge clips it.
    for name, text in (("window 100 100 50 50, blur 10", "Selection:\nRect:\n0.1 0.1\n0.15 0.1\n0.15 0.15\n0.1 0.15\n"),
                       ("window at the corner, blur 10", "Selection:\nRect:\n0 0\n0.05 0\n0.05 0.05\n0 0.05\n")):
        W = H = 1000
        img = np.frombuffer(rng.randbytes(W * H), dtype=np.uint8)
        c = opcases.Case(name=name, text=text, width=W, lines=H, depth=8, mask=0, extra=0, blur=10, invert=0,
                         data={"in": img.tobytes()})
        c.data["out"] = mask_only(c)
        cases.append(c)
    opcases.write(sys.argv[1], cases)


if __name__ == "__main__":
    main()
