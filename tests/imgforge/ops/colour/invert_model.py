#!/usr/bin/env python3
"""NumPy model of invert: selected samples v of n bits inside a window become 2^n - 1 - v.

Usage: invert_model.py CASEFILE

Each case gives the part counts ("parts": image, mask, extra), their depths, the width and
lines of the picture, the interleave (0 scanline, 1 pixel), "frame" (-1: an engine header;
else a raster core "pixr" header with that frame, its lines 32-bit words in little-endian
order), "bottomup", and the arguments as they are given: "seps", "maskseps", "omegaseps"
(1-based lists), "window" (x, y, width, height) and "ignoremap". A mapped case ("channels"
> 0) carries its map in "values" and the map the output must carry in "outvalues". "in"
holds the stored lines as the engine lays them without alignment (frame rows and columns
included, random like the rest), "out" what invert must make of them. The model works
sample by sample, never on bit ranges.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def pack(samples, bits, word_align=False):
    """One line of samples packed most significant bits first (16 bits: little-endian)."""
    if bits == 16:
        return np.asarray(samples, dtype="<u2").tobytes()
    total = len(samples) * bits
    size = (total + 7) // 8
    if word_align:
        size = (total + 31) // 32 * 4
    out = bytearray(size)
    for i, v in enumerate(samples):
        bit = i * bits
        out[bit // 8] |= (int(v) << (8 - bits - bit % 8)) & 0xFF
    if word_align:  # native 32-bit words of a little-endian machine, first pixel on top
        out = bytearray(b"".join(bytes(out[k:k + 4])[::-1] for k in range(0, size, 4)))
    return bytes(out)


def clamp_select(numbers, count):
    sel = [False] * count
    for v in numbers:
        sel[min(max(v, 1), count) - 1] = True
    return sel


def model(c, planes):
    """planes: list over parts of arrays (stored lines x stored pixels). Returns new planes."""
    image, mask, extra = c["parts"]
    depths = c["depths"]
    width, lines = c["width"], c["lines"]
    frame = max(c["frame"], 0)
    sel = [False] * (image + mask + extra)
    if "seps" in c:
        sel[:image] = clamp_select(c["seps"], image)
    elif "maskseps" not in c and "omegaseps" not in c:
        sel[:image] = [True] * image
    if "maskseps" in c and mask:
        sel[image:image + mask] = clamp_select(c["maskseps"], mask)
    if "omegaseps" in c and extra:
        sel[image + mask:] = clamp_select(c["omegaseps"], extra)
    if c["channels"] > 0 and not c.get("ignoremap"):
        sel[0] = False
    x, y, w, h = c.get("window", [0, 0, width, lines])
    # Cropped to the picture.
    x0, y0 = max(x, 0), max(y, 0)
    x1, y1 = min(x + w, width), min(y + h, lines)
    out = [p.copy() for p in planes]
    if x1 <= x0 or y1 <= y0:
        return out
    rows = list(range(y0, y1))
    if c["bottomup"]:
        rows = [lines - 1 - r for r in rows]
    for p, s in enumerate(sel):
        if not s:
            continue
        top = (1 << depths[p]) - 1
        for r in rows:
            out[p][frame + r, frame + x0:frame + x1] = top - planes[p][frame + r, frame + x0:frame + x1]
    return out


def lay_out(c, planes):
    stored = planes[0].shape[0]
    word = c["frame"] >= 0
    rows = []
    for r in range(stored):
        if c["interleave"] == 1:
            rows.append(pack(np.stack([p[r] for p in planes], axis=1).ravel(), c["depths"][0]))
        else:
            for p, d in zip(planes, c["depths"]):
                rows.append(pack(p[r], d, word))
    return b"".join(rows)


def main():
    rng = np.random.default_rng(91)
    cases = []

    def add(name, parts, depths, width, lines, interleave=0, frame=-1, bottomup=0, channels=0, **args):
        n = sum(parts)
        if len(depths) == 1:
            depths = depths * n
        c = opcases.Case(name=name, parts=list(parts), depths=depths, width=width, lines=lines,
                         interleave=interleave, frame=frame, bottomup=bottomup, channels=channels, **args)
        f = max(frame, 0)
        planes = [rng.integers(0, 1 << d, size=(lines + 2 * f, width + 2 * f)) for d in depths]
        if channels:
            values = rng.integers(0, 256, size=(40, channels))
            c["values"] = [int(v) for v in values.ravel()]
            if not args.get("ignoremap"):
                # Without seps the map follows the image part: selected unless only mask or
                # extra parts are named.
                whole = "maskseps" not in args and "omegaseps" not in args
                inv = clamp_select(args["seps"], channels) if "seps" in args else [whole] * channels
                out = values.copy()
                for ch in range(channels):
                    if inv[ch]:
                        out[:, ch] = 255 - out[:, ch]
                c["outvalues"] = [int(v) for v in out.ravel()]
            else:
                c["outvalues"] = c["values"]
        c.data["in"] = lay_out(c, planes)
        c.data["out"] = lay_out(c, model(c, planes))
        cases.append(c)

    for bits in (1, 2, 4, 8, 16):
        add(f"{bits} bits grey, whole", (1, 0, 0), [bits], 37, 6)
        add(f"{bits} bits grey, window at x 3", (1, 0, 0), [bits], 37, 6, window=[3, 1, 30, 3])
        add(f"{bits} bits rgb planar, seps 2", (3, 0, 0), [bits], 33, 5, seps=[2], window=[5, 2, 9, 2])
        add(f"{bits} bits rgb pixel, seps 1 3", (3, 0, 0), [bits], 31, 5, interleave=1, seps=[1, 3],
            window=[1, 1, 29, 3])
    for width in (1, 31, 32, 33):
        add(f"1 bit, {width} wide, 1 high", (1, 0, 0), [1], width, 1, window=[0, 0, width, 1])
    add("1 bit window at x 3 to the line end", (1, 0, 0), [1], 16, 2, window=[3, 0, 100, 2])
    add("maskseps alone", (1, 2, 0), [8, 1, 8], 21, 4, maskseps=[2])
    add("omegaseps alone", (3, 0, 2), [8], 21, 4, omegaseps=[2])
    add("seps 0 and past the count clamp", (3, 1, 1), [8], 19, 4, seps=[0, 9])
    add("one table of seps, maskseps, omegaseps", (3, 1, 2), [8, 8, 8, 4, 8, 2], 19, 4, seps=[2],
        maskseps=[0], omegaseps=[7], window=[2, 1, 11, 2])
    add("pixel interleave with mask and extra", (3, 1, 1), [8], 15, 4, interleave=1, maskseps=[1],
        window=[2, 0, 10, 3])
    add("pixel interleave 2 bits, partial", (2, 1, 0), [2], 27, 3, interleave=1, seps=[2], maskseps=[1])
    add("pixel interleave 16 bits, partial", (3, 1, 0), [16], 9, 3, interleave=1, seps=[3])
    add("pixel interleave, mask parts untouched", (3, 1, 0), [8], 9, 3, interleave=1)
    add("bottom-to-top, window at y 0", (1, 0, 0), [8], 13, 7, bottomup=1, window=[2, 0, 5, 2])
    add("bottom-to-top, 1 bit, window at y 2", (1, 0, 0), [1], 45, 7, bottomup=1, window=[3, 2, 40, 3])
    add("window outside the picture", (1, 0, 0), [8], 13, 7, window=[20, 20, 5, 5])
    add("window cut at the corner", (1, 0, 0), [4], 13, 7, window=[9, 5, 10, 10])
    add("mapped 8 bits, the map inverted", (1, 0, 0), [8], 17, 5, channels=3)
    add("mapped 4 bits, seps 2 of the map", (1, 0, 0), [4], 17, 5, channels=3, seps=[2])
    add("mapped with a mask, maskseps", (1, 1, 0), [8, 8], 17, 5, channels=3, maskseps=[1])
    add("mapped 8 bits, ignoremap", (1, 0, 0), [8], 17, 5, channels=3, ignoremap=1)
    add("pixr 1 bit, frame 32", (1, 0, 0), [1], 45, 5, frame=32, window=[3, 1, 40, 3])
    add("pixr 1 bit, frame 3", (1, 0, 0), [1], 29, 4, frame=3)
    add("pixr 8 bits rgb, frame 5, seps 3", (3, 0, 0), [8], 11, 4, frame=5, seps=[3], window=[0, 0, 7, 3])
    add("pixr 2 bits, frame 1, bottom-to-top", (1, 0, 0), [2], 70, 6, frame=1, bottomup=1, window=[1, 0, 60, 2])
    add("pixr 4 bits with a mask", (1, 1, 0), [4, 1], 23, 3, frame=2, maskseps=[1], seps=[1])
    # Lines past the vector kernels' runs by every count of bytes up to 15, whole lines
    # complemented and pixel-interleaved lines through their pattern.
    for rest in range(16):
        add(f"1 bit, whole lines of {16 * 4 + 2 + rest} bytes", (1, 0, 0), [1], 8 * (66 + rest), 2)
        add(f"pixel interleave rgb, seps 2, {30 + rest} wide", (3, 0, 0), [8], 30 + rest, 2, interleave=1, seps=[2])
    opcases.write(sys.argv[1], cases)


if __name__ == "__main__":
    main()
