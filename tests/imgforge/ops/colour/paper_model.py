#!/usr/bin/env python3
"""Independent NumPy model of the paper operation, for paper_test.cpp.

Usage: paper_model.py OUTFILE

Writes a case file (tests/support/opcases.py), each case an input image with its header
and arguments and the output the operation must make of it. Fields:

  name                      the case
  space, interleave         colour code, 0 scanline or 1 pixel interleave
  pixels, lines
  parts                     image,mask,omega counts
  depths                    per part (pixel interleave: one depth)
  args                      "colors",V,... | "replace" | "none"
  photokeys                 the header's Photometry keys, in order (may be empty);
  photo.KEY                 each key's value ("values": one palette row a line)
  outdepths                 per output part
and the blocks "in" and "out".

Samples: depth 1 packed most significant bit first into bytes, 8 one byte, 16 one
little-endian 16-bit word; each part's line (each pixel-interleaved line) padded to a byte.
"""
import sys

import os

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..', 'support'))
import opcases  # noqa: E402

rng = np.random.default_rng(2105)
PIXELS, LINES = 13, 9   # 13 one-bit samples cross a byte; 9 lines are more than 7

WHITE = {1: [1], 2: [1, 1, 1], 4: [1, 0.5, 0.5], 6: [0, 0, 0, 0], 111: [1, 1, 1]}


def pack(samples, depth):
    """One line of samples (1-D) as bytes."""
    samples = np.asarray(samples, dtype=np.int64)
    if depth == 8:
        return samples.astype(np.uint8).tobytes()
    if depth == 16:
        return samples.astype('<u2').tobytes()
    bits = np.zeros((len(samples) + 7) // 8 * 8, np.uint8)
    bits[:len(samples)] = samples & 1
    return np.packbits(bits).tobytes()


def top(depth):
    return (1 << depth) - 1


def blend(p, v, m, full, half, div):
    return ((full - m) * p + m * v + half) // div


def model_scanline(parts, depths, masks, omega_parts, paper, replace, out_depths):
    """parts: list of image arrays (lines x pixels); masks: first mask array; returns the
    output part arrays."""
    m = masks[0]
    md = depths["mask"]
    out = []
    for i, v in enumerate(parts):
        d, p = depths["image"], paper[i]
        if replace:
            out.append(np.where(m != 0, v, p))
        elif md == 1:
            out.append(np.where(m == 1, v, p))
        elif d == 1:
            out.append(v * m + p * (top(md) - m))
        elif md == 8:
            out.append(blend(p, v, m, 255, 127, 255))
        elif d == 8:
            out.append(blend(p, v, m, 65535, 127, 255))
        else:
            out.append(blend(p, v, m, 65535, 32767, 65535))
    for o in omega_parts:
        if replace:
            on = m != 0
        else:
            on = m >= {1: 1, 8: 128, 16: 32768}[md]
        out.append(np.where(on, o, 0))
    return out


def model_pixel(parts, masks, omega_parts, paper, replace, depth):
    m = masks[0].copy()
    full = top(depth)
    if replace and depth > 1:
        m = np.where(m != 0, full, 0)
    out = []
    for i, v in enumerate(parts):
        p = paper[i]
        if depth == 1:
            r = (v & m) | ((1 - m) & p)
        else:
            mixed = (blend(p, v, m, 255, 127, 255) if depth == 8 else
                     blend(p, v, m, 65535, 32767, 65535))
            r = np.where(m == 0, p, np.where(m == full, v, mixed))
        out.append(r)
    for o in omega_parts:
        on = (m == 1) if depth == 1 else (m >= (full + 1) // 2)
        out.append(np.where(on, o, 0))
    return out


def random_part(depth, kind="random"):
    if kind == "mask":
        # Both ends, the middle and random values, so every rule is met.
        special = [0, top(depth), (top(depth) + 1) // 2, 1]
        a = rng.integers(0, top(depth) + 1, (LINES, PIXELS))
        a[:, :4] = special[:4] if depth > 1 else [0, 1, 1, 0]
        return a
    return rng.integers(0, top(depth) + 1, (LINES, PIXELS))


def encode_scanline(arrays, depths):
    return b"".join(b"".join(pack(a[l], d) for a, d in zip(arrays, depths)) for l in range(LINES))


def encode_pixel(arrays, depth):
    stacked = np.stack(arrays, axis=-1)  # lines x pixels x parts
    return b"".join(pack(stacked[l].ravel(), depth) for l in range(LINES))


def paper_of(space, depth, n, colors):
    if colors:
        return [colors[min(i, len(colors) - 1)] for i in range(n)]
    w = WHITE[space]
    return [int(np.floor(w[min(i, len(w) - 1)] * top(depth) + 0.5)) for i in range(n)]


cases = []


def add(name, space, il, depths, counts, args, photo, data_in, data_out, out_depths):
    cases.append((name, space, il, depths, counts, args, photo, data_in, data_out, out_depths))


def scanline_case(space, d, md, omega, colors, replace):
    n = len(WHITE[space])
    image = [random_part(d) for _ in range(n)]
    mask = random_part(md, "mask")
    omegas = [random_part(8) for _ in range(omega)]
    paper = paper_of(space, d, n, colors)
    out_depths = ([d] * n if replace else [max(d, md)] * n) + [8] * omega
    out = model_scanline(image, {"image": d, "mask": md}, [mask], omegas, paper, replace, out_depths)
    args = ["colors"] + [str(c) for c in colors] if colors else (["replace"] if replace else ["none"])
    name = f"scanline space {space} image {d} mask {md} omega {omega} " + \
           ("colors " + " ".join(map(str, colors)) if colors else "") + (" replace" if replace else "")
    data_out = encode_scanline(out, out_depths)
    if d == 1 and md == 1 and not replace:
        # Whole bytes: (mask AND image) OR (NOT mask where the paper bit is 1), pad bits too.
        lines = []
        for l in range(LINES):
            mb = pack(mask[l], 1)
            line = b""
            for i in range(n):
                fill = 0xff if paper[i] & 1 else 0
                line += bytes((m & v) | (~m & fill & 0xff) for m, v in zip(mb, pack(image[i][l], 1)))
            lines.append(line + b"".join(pack(o[l], 8) for o in out[n:]))
        data_out = b"".join(lines)
    add(name, space, 0, [d] * n + [md] + [8] * omega, (n, 1, omega),
        args, [],
        encode_scanline(image + [mask] + omegas, [d] * n + [md] + [8] * omega),
        data_out, out_depths)


for d in (1, 8, 16):
    for md in (1, 8, 16):
        scanline_case(2, d, md, 1 if md != 1 or d != 1 else 0, [], False)
        scanline_case(2, d, md, 1, [], True)
scanline_case(4, 8, 8, 0, [], False)          # Lab white: 255 128 128
scanline_case(6, 16, 8, 1, [], False)         # CMYK white: no ink
scanline_case(1, 8, 16, 0, [77], False)
scanline_case(2, 8, 8, 1, [10, 250], False)   # the last colour repeats

for depth in (1, 8, 16):
    for replace in (False, True):
        for colors in ([], [1, 0, 5] if depth == 8 else []):
            n = 3
            image = [random_part(depth) for _ in range(n)]
            mask = random_part(depth, "mask")
            omega = [random_part(depth)]
            paper = paper_of(2, depth, n, colors)
            out = model_pixel(image, [mask], omega, paper, replace, depth)
            args = (["colors"] + [str(c) for c in colors]) if colors else (["replace"] if replace else ["none"])
            if colors and replace:
                continue
            add(f"pixel depth {depth}" + (" replace" if replace else "") + (" colors" if colors else ""),
                2, 1, [depth], (n, 1, 1), args, [],
                encode_pixel(image + [mask] + omega, depth), encode_pixel(out, depth), [depth] * 4)

# Mapped images: the nearest palette entry to white is the paper; masks are hard.
palette = rng.integers(0, 200, (6, 3))
palette[4] = [250, 251, 252]
palette[5] = [250, 251, 252]   # as near as entry 4: the earlier entry stays
values = "\n".join(" ".join(str(v) for v in row) for row in palette)
index = rng.integers(0, 6, (LINES, PIXELS))
mask = random_part(8, "mask")
out = [np.where(mask != 0, index, 4)]
add("mapped with mask", 11, 0, [8, 8], (1, 1, 0), ["none"], [("model", "rgb"), ("values", values)],
    encode_scanline([index, mask], [8, 8]), encode_scanline(out, [8]), [8])
# Transparency without a mask, 8-bit indices with an omega part.
omega = random_part(8)
out = [np.where(index == 3, 4, index), np.where(index == 3, 0, omega)]
add("mapped transparency 8", 11, 0, [8, 8], (1, 0, 1), ["none"],
    [("model", "rgb"), ("values", values), ("transparency", "3")],
    encode_scanline([index, omega], [8, 8]), encode_scanline(out, [8, 8]), [8, 8])
# 1-bit indices: whole bytes by the paper bit; the omega part read a byte a pixel.
bw = "0 0 0\n255 255 255"
bits = rng.integers(0, 2, (LINES, PIXELS))
omega = random_part(8)
for t in (0, 1):
    # The paper is entry 1, white, so its bit is 1: index 1 keeps every byte as it is, and
    # index 0 turns whole bytes (pad bits too) to 0xff.
    raw_out = [pack(bits[l], 1) if t == 1 else b"\xff" * len(pack(bits[l], 1)) for l in range(LINES)]
    om = np.where(bits == t, 0, omega)
    data_out = b"".join(raw_out[l] + pack(om[l], 8) for l in range(LINES))
    add(f"mapped transparency 1-bit index {t}", 11, 0, [1, 8], (1, 0, 1), ["none"],
        [("model", "rgb"), ("values", bw), ("transparency", str(t))],
        encode_scanline([bits, omega], [1, 8]), data_out, [1, 8])

# No mask, not mapped: the lines pass through.
grey = random_part(8)
add("no mask passes through", 1, 0, [8], (1, 0, 0), ["none"], [], encode_scanline([grey], [8]),
    encode_scanline([grey], [8]), [8])

out_cases = []
for (name, space, il, depths, counts, args, photo, data_in, data_out, out_depths) in cases:
    c = opcases.Case(name=name, space=space, interleave=il, pixels=PIXELS, lines=LINES, parts=list(counts),
                     depths=depths, args=args, photokeys=[k for k, _ in photo], outdepths=out_depths,
                     data={"in": data_in, "out": data_out})
    for k, v in photo:
        c["photo." + k] = v
    out_cases.append(c)
opcases.write(sys.argv[1], out_cases)
