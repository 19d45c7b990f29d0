#!/usr/bin/env python3
"""Model of bindilate and binerode, typed from their rule: the output at (x, y) gathers the
input at (x + k - cx, y + j - cy) for every element position (k, j), the element as
written (no mirroring). Dilation: foreground where any hit (1) finds foreground.
Erosion: foreground where every hit finds foreground and every miss (0) finds
background; -1 does not care. Black is the foreground (a 1 bit in "klinear", a 0 bit in
"grayLinear" and "sLum"); every pixel outside the image, above and below it too, is
background. Frame columns and lines of a "pixr" raster, mask and extra parts stay.

Usage: binmorph_model.py CASEFILE

Each case gives the operation (op), the image (width, lines, photometry, frame: -1 for no
pixr frame, mask and extra part counts, bpl: each part's line bytes) and the element (se:
its text; secenter optional); "in" holds the lines, "out" what the operation must make of
them. Corpus scans (read with PIL) join as whole pages when the corpus is there.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "..", "shared", "corpus")


def parse_se(text):
    tokens = text.split()
    w, h = int(tokens[0]), int(tokens[1])
    return np.array([int(t) for t in tokens[2:2 + w * h]]).reshape(h, w)


def morph(fg, se, cx, cy, erosion):
    lines, width = fg.shape
    h, w = se.shape
    out = np.ones_like(fg) if erosion else np.zeros_like(fg)
    for j in range(h):
        for k in range(w):
            v = se[j, k]
            dy, dx = j - cy, k - cx
            src = np.zeros_like(fg)  # fg[y + dy, x + dx], background outside
            ys, ye = max(0, -dy), min(lines, lines - dy)
            xs, xe = max(0, -dx), min(width, width - dx)
            if ys < ye and xs < xe:
                src[ys:ye, xs:xe] = fg[ys + dy:ye + dy, xs + dx:xe + dx]
            if erosion:
                if v == 1:
                    out &= src
                elif v == 0:
                    out &= ~src
            elif v == 1:
                out |= src
    return out


def centre(case, se):
    h, w = se.shape
    if "secenter" in case:
        return case.numbers("secenter") if isinstance(case, opcases.Case) else case["secenter"]
    if case["op"] == "binerode":
        return (w - 1) // 2, (h - 1) // 2
    return w // 2, h // 2


def make(name, rng, op, width, lines, se_text, photometry="grayLinear", frame=-1, mask=0, extra=0,
         density=0.4, bits=None, **args):
    f = max(frame, 0)
    line_pixels = width + 2 * f
    align = 4 if frame >= 0 else 1
    image_bpl = -(-line_pixels // 8)
    image_bpl = -(-image_bpl // align) * align
    bpl = [image_bpl] + [image_bpl] * mask + [-(-line_pixels // align) * align] * extra
    total_lines = lines + 2 * f
    c = opcases.Case(name=name, op=op, width=width, lines=lines, photometry=photometry, frame=frame,
                     mask=mask, extra=extra, bpl=bpl, se=se_text, **args)
    rows = rng.integers(0, 256, (total_lines, sum(bpl)), dtype=np.uint8)
    image = np.unpackbits(rows[:, :image_bpl], axis=1)
    if bits is None:
        bits = rng.random((lines, width)) < density
        if photometry != "klinear":
            bits = ~bits
    image[f:f + lines, f:f + width] = bits
    rows[:, :image_bpl] = np.packbits(image, axis=1)
    c.data["in"] = rows.tobytes()
    fg = image[f:f + lines, f:f + width].astype(bool)
    if photometry != "klinear":
        fg = ~fg
    se = parse_se(se_text)
    cx, cy = centre(c.fields, se)
    res = morph(fg, se, cx, cy, op == "binerode")
    if photometry != "klinear":
        res = ~res
    out = rows.copy()
    o = np.unpackbits(out[:, :image_bpl], axis=1)
    o[f:f + lines, f:f + width] = res
    out[:, :image_bpl] = np.packbits(o, axis=1)
    c.data["out"] = out.tobytes()
    return c


def random_se(rng, erosion, w=None, h=None, lines=False):
    w = w or int(rng.integers(1, 16))
    h = h or int(rng.integers(1, 16))
    p = [0.2, 0.2, 0.6] if erosion else [0.3, 0.3, 0.4]
    v = rng.choice([-1, 0, 1], size=(h, w), p=p)
    if lines:  # a row a line, after the size
        return f"{w} {h}\n" + "\n".join(" ".join(str(x) for x in row) for row in v) + "\n"
    return f"{w} {h} " + " ".join(str(x) for x in v.flat)


def corpus_cases(rng):
    out = []
    try:
        from PIL import Image
    except ImportError:
        return out
    for name, op, se in (("feyn.tif", "bindilate", "3 3 1 1 1 1 1 1 1 1 1"),
                         ("pageseg1.tif", "binerode", "1 19 " + " ".join(["1"] * 19)),
                         ("scots-frag.tif", "binerode", "3 3 0 0 0 0 1 0 0 0 0"),
                         ("witten.tif", "bindilate", "19 1 " + " ".join(["1"] * 19)),
                         ("rabi.png", "binerode", "3 3 1 1 1 1 1 1 1 1 1")):
        path = os.path.join(CORPUS, name)
        if not os.path.exists(path):
            continue
        img = np.array(Image.open(path).convert("1"))  # True: white
        lines, width = img.shape
        out.append(make(f"corpus {name} {op}", rng, op, width, lines, se, bits=img, corpus=1))
    return out


def cases():
    rng = np.random.default_rng(23117)
    out = []
    sq = "3 3 1 1 1 1 1 1 1 1 1"
    for op in ("bindilate", "binerode"):
        out += [
            make(f"{op}: default element", rng, op, 37, 5, sq, photometry="klinear"),
            make(f"{op}: 2 x 2 hits", rng, op, 33, 9, "2 2 1 1 1 1"),
            make(f"{op}: 3 1 horizontal", rng, op, 64, 6, "3 1 1 1 1"),
            make(f"{op}: secenter 0 0", rng, op, 31, 7, sq, secenter=[0, 0]),
            make(f"{op}: secenter 2 1 on 3 x 2", rng, op, 65, 8, "3 2 1 0 1 -1 1 1", secenter=[2, 1]),
            make(f"{op}: sLum", rng, op, 40, 10, "3 3 -1 1 -1 1 0 1 -1 1 -1", photometry="sLum"),
            make(f"{op}: mask and extra parts", rng, op, 45, 12, sq, mask=1, extra=1),
            make(f"{op}: pixr frame 8", rng, op, 50, 11, sq, frame=8),
            make(f"{op}: pixr frame 3, a mask", rng, op, 61, 9, "5 3 " + " ".join(["1"] * 15), frame=3, mask=1),
            make(f"{op}: pixr frame 32, wide element", rng, op, 70, 13, random_se(rng, op == "binerode", 15, 7),
                 frame=32),
            make(f"{op}: one pixel wide", rng, op, 1, 20, sq),
            make(f"{op}: one line", rng, op, 100, 1, sq),
            make(f"{op}: element over lines", rng, op, 90, 17, random_se(rng, op == "binerode", lines=True)),
            make(f"{op}: element taller than the image", rng, op, 20, 3, random_se(rng, op == "binerode", 3, 9)),
            make(f"{op}: element wider than the image", rng, op, 5, 12, random_se(rng, op == "binerode", 15, 2)),
            make(f"{op}: element past a word", rng, op, 200, 9, "1 1 1", density=0.5),
            make(f"{op}: rows of 9 hits", rng, op, 150, 11, "9 2 " + " ".join(["1"] * 18), density=0.6),
            make(f"{op}: a row of 70 hits, pixr frame 5", rng, op, 190, 4, "70 1 " + " ".join(["1"] * 70),
                 frame=5, density=0.9),
            make(f"{op}: rows of 6 hits, secenter 5 0", rng, op, 77, 6, "6 2 " + " ".join(["1"] * 12),
                 secenter=[5, 0], density=0.7),
        ]
        for v in (-1, 0, 1):
            for ph in ("grayLinear", "klinear"):
                out.append(make(f"{op}: 1 x 1 of {v}, {ph}", rng, op, 33, 4, f"1 1 {v}", photometry=ph))
        for i in range(24):
            w = int(rng.integers(1, 201))
            lines = int(rng.integers(1, 40))
            ph = ("grayLinear", "klinear", "sLum")[i % 3]
            out.append(make(f"{op}: random {i}, {w} x {lines}", rng, op, w, lines, random_se(rng, op == "binerode"),
                            photometry=ph, density=float(rng.uniform(0.1, 0.9))))
        # Lines of several four-word steps and a tail: the vector rows, both photometries,
        # byte-aligned and unaligned frames.
        for i, (w, ph, frame) in enumerate(((300, "grayLinear", -1), (517, "klinear", 8), (700, "sLum", 3),
                                            (1029, "grayLinear", 16))):
            se = sq if i % 2 == 0 else random_se(rng, op == "binerode", 5, 3)
            out.append(make(f"{op}: wide {w}, {ph}, frame {frame}", rng, op, w, 6, se, photometry=ph, frame=frame))
        # Rows unlike each other reaching whole words and more away: positions of whole
        # words, shifts past a word, lines folded from their shifted copies.
        far = np.random.default_rng(64129)
        row0 = ["1"] + ["-1"] * 127 + ["0"]
        row1 = ["1"] + ["-1"] * 63 + ["1"] + ["-1"] * 64
        out.append(make(f"{op}: positions 64 pixels apart", far, op, 300, 7, "129 2 " + " ".join(row0 + row1),
                        density=0.7))
        out.append(make(f"{op}: random 140 x 3, frame 9", far, op, 333, 8, random_se(far, op == "binerode", 140, 3),
                        frame=9, density=0.8))
        out.append(make(f"{op}: 3 x 3 hit and miss, wide", far, op, 523, 9, "3 3 0 -1 1 0 -1 1 0 -1 -1",
                        photometry="klinear"))
        # The thinning elements' four turns (and a cross) on interior lines folded in one
        # pass: widths off the word and vector steps, frames, a mask, each photometry.
        turns = [np.array([[0, -1, 1], [0, -1, 1], [0, -1, -1]])]
        for _ in range(3):
            turns.append(np.rot90(turns[-1], -1))
        turns.append(np.array([[-1, 1, -1], [1, 1, 1], [-1, 1, -1]]))
        for i, (t, (w, ph, frame, mask)) in enumerate(zip(turns, ((127, "grayLinear", -1, 0), (1000, "klinear", 3, 1),
                                                                  (191, "sLum", -1, 0), (257, "grayLinear", 5, 0),
                                                                  (63, "klinear", -1, 1)))):
            se = "3 3 " + " ".join(str(int(x)) for x in t.flat)
            out.append(make(f"{op}: one-pass element {i}, {w} wide, {ph}, frame {frame}", far, op, w, 11, se,
                            photometry=ph, frame=frame, mask=mask, density=0.6))
    return out + corpus_cases(rng)


def main():
    opcases.write(sys.argv[1], cases())


if __name__ == "__main__":
    main()
