#!/usr/bin/env python3
"""NumPy model of range: samples, or whole pixels, inside and outside bounds set to values.

Usage: range_model.py CASEFILE

Each case gives the depth ("bits", 8 or 16), the image and mask part counts, the width and
lines, the interleave (0 scanline, 1 pixel) and the arguments as range takes them: the
lists "upper", "lower", "incolor", "outcolor", "seps" (absent when not given), the flags
"ingray", "outgray", "gray", "pixel", and "window" (x, y, width, height). "in" holds the
lines as the engine lays them (16-bit samples little-endian), "out" what range must make of
them. The model decides sample by sample from the rules, not through the graph:
  - the k-th part worked on takes the k-th entries of the lists, the last repeating;
  - per sample: inside [lower, upper] the inside value (or the sample with "ingray"),
    outside the outside value (or the sample with "outgray"); without "incolor" the inside
    value is 0 when the outside value passes half the range, else the top; without
    "outcolor" the outside value is 0 when the inside value passes half, else the top;
  - per pixel ("pixel"): inside when every part worked on is inside; every image part then
    takes its inside value (the top without "incolor"), or outside its outside value (0
    without "outcolor");
  - only inside the window; with masks the input stays wherever its first mask is on
    (bitwise: (ranged and not mask) or (input where the mask is not 0)).
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def entry(lst, k, default):
    if not lst:
        return default
    return lst[min(k, len(lst) - 1)]


def model(c, planes):
    bits, image, width, lines = c["bits"], c["image"], c["width"], c["lines"]
    top, half = (1 << bits) - 1, 1 << (bits - 1)
    cut = lambda v: min(max(v, 0), top)  # noqa: E731
    upper, lower = c.get("upper"), c.get("lower")
    inc, outc, seps = c.get("incolor"), c.get("outcolor"), c.get("seps")
    ingray, outgray, pixel = c.get("ingray", 0), c.get("outgray", 0) or c.get("gray", 0), c.get("pixel", 0)
    out = [p.copy() for p in planes]
    if (ingray and outgray) or (upper is None and lower is None):
        return out
    sel = [False] * image
    for v in seps or []:
        sel[min(max(v, 1), image) - 1] = True
    if not seps:
        sel = [True] * image
    rank, ranks = 0, []
    for p in range(image):
        ranks.append(rank if sel[p] else 0)
        rank += 1 if sel[p] else 0
    x, y, w, h = c.get("window", [0, 0, width, lines])
    x0, y0, x1, y1 = max(x, 0), max(y, 0), min(x + w, width), min(y + h, lines)
    bounds = [(entry(lower, ranks[p], 0), entry(upper, ranks[p], top)) for p in range(image)]
    for yy in range(y0, y1):
        for xx in range(x0, x1):
            if pixel:
                inside = all(bounds[p][0] <= planes[p][yy, xx] <= bounds[p][1] for p in range(image) if sel[p])
                if inside and not ingray:
                    for p in range(image):
                        out[p][yy, xx] = cut(entry(inc, ranks[p], 0)) if inc else top
                elif not inside and not outgray:
                    for p in range(image):
                        out[p][yy, xx] = cut(entry(outc, ranks[p], 0)) if outc else 0
                continue
            for p in range(image):
                if not sel[p]:
                    continue
                k = ranks[p]
                if inc:
                    inside_v = entry(inc, k, 0)
                    outside_v = entry(outc, k, 0) if outc else (0 if inside_v > half else top)
                else:
                    outside_v = entry(outc, k, 0) if outc else 0
                    inside_v = 0 if outside_v > half else top
                v = planes[p][yy, xx]
                if bounds[p][0] <= v <= bounds[p][1]:
                    out[p][yy, xx] = v if ingray else cut(inside_v)
                else:
                    out[p][yy, xx] = v if outgray else cut(outside_v)
    if c["mask"]:
        m = planes[image]
        for p in range(image):
            kept = np.where(m != 0, planes[p], 0)
            out[p] = (out[p] & (top - m)) | kept
    return out


def lay_out(c, planes):
    dtype = "<u2" if c["bits"] == 16 else np.uint8
    rows = []
    for r in range(c["lines"]):
        if c["interleave"] == 1:
            rows.append(np.stack([p[r] for p in planes], axis=1).astype(dtype).tobytes())
        else:
            rows.extend(p[r].astype(dtype).tobytes() for p in planes)
    return b"".join(rows)


def main():
    rng = np.random.default_rng(8116)
    cases = []

    def add(name, bits, image, width, lines, mask=0, interleave=0, ramp=False, **args):
        c = opcases.Case(name=name, bits=bits, image=image, mask=mask, width=width, lines=lines, interleave=interleave,
                         **args)
        top = (1 << bits) - 1
        if ramp:  # every value once, line after line
            values = np.arange(width * lines) * (top + 1) // (width * lines)
            planes = [values.reshape(lines, width) for _ in range(image)]
        else:
            planes = [rng.integers(0, top + 1, size=(lines, width)) for _ in range(image)]
        planes += [rng.choice([0, top], size=(lines, width)) for _ in range(mask)]
        c.data["in"] = lay_out(c, planes)
        c.data["out"] = lay_out(c, model(c.fields, planes))
        cases.append(c)

    add("incolor 200, lower 150", 8, 1, 64, 4, ramp=True, incolor=[200], lower=[150])
    add("incolor 200, lower 150, outgray", 8, 1, 64, 4, ramp=True, incolor=[200], lower=[150], outgray=1)
    add("incolor 100 makes the outside the top", 8, 1, 64, 4, ramp=True, incolor=[100], lower=[50], upper=[220])
    add("incolor 128 is at the half point", 8, 1, 64, 4, ramp=True, incolor=[128], lower=[50], upper=[220])
    add("incolor 100, outcolor 50", 8, 1, 64, 4, ramp=True, incolor=[100], outcolor=[50], lower=[50], upper=[220])
    add("ingray and gray pass the image", 8, 1, 64, 4, ramp=True, ingray=1, gray=1, lower=[10], upper=[20])
    add("ingray alone", 8, 1, 64, 4, ramp=True, ingray=1, lower=[60], upper=[90])
    add("outcolor alone, above half", 8, 1, 64, 4, ramp=True, outcolor=[250], upper=[99])
    add("16-bit ramp", 16, 1, 128, 4, ramp=True, incolor=[65535], outcolor=[7], lower=[1000], upper=[40000])
    add("16-bit, values past the top held", 16, 1, 64, 3, incolor=[70000], lower=[30000])
    add("rgb, seps 2 3 with their own bounds", 8, 3, 37, 6, seps=[2, 3], incolor=[10, 20], lower=[30, 40],
        upper=[200, 210])
    add("rgb, seps past the count clamp", 8, 3, 37, 6, seps=[9], incolor=[5], lower=[100])
    add("rgb in a window", 8, 3, 37, 9, incolor=[1, 2, 3], outcolor=[9], lower=[50], upper=[200],
        window=[5, 2, 20, 4])
    add("rgb pixel interleave", 8, 3, 33, 5, interleave=1, incolor=[11, 22, 33], lower=[64, 0, 128])
    add("pixel: every part inside", 8, 3, 37, 6, pixel=1, lower=[50], upper=[200], incolor=[1, 2, 3],
        outcolor=[9, 8, 7])
    add("pixel: defaults", 8, 3, 37, 6, pixel=1, lower=[40, 60, 80], upper=[220])
    add("pixel: in a window", 8, 3, 37, 9, pixel=1, lower=[50], upper=[200], incolor=[1], outcolor=[9],
        window=[5, 2, 20, 4])
    add("pixel: outgray", 8, 3, 37, 6, pixel=1, lower=[50], upper=[200], incolor=[1, 2, 3], outgray=1)
    add("pixel: ingray", 8, 3, 37, 6, pixel=1, lower=[50], upper=[200], outcolor=[4, 5, 6], ingray=1)
    add("pixel: seps 1 3", 8, 3, 37, 6, pixel=1, seps=[1, 3], lower=[50], upper=[200], incolor=[1, 2, 3])
    add("pixel: 16 bits", 16, 3, 21, 5, pixel=1, lower=[10000], upper=[50000], incolor=[1, 2, 3],
        outcolor=[65535])
    add("a grey image with a mask", 8, 1, 29, 6, mask=1, incolor=[200], lower=[100])
    add("rgb with a mask, pixel:", 8, 3, 29, 6, mask=1, pixel=1, lower=[50], upper=[200], incolor=[1, 2, 3])
    opcases.write(sys.argv[1], cases)


if __name__ == "__main__":
    main()
