#!/usr/bin/env python3
"""NumPy model of the nmerge operation, the judge of nmerge_test.cpp.

    nmerge_model.py CASES

writes CASES (tests/support/opcases.py), one case a merge: "depth", "inputs" (their count),
"inK" = w,h,image,masks,extras of input K with its lines in block "inK", "shape" = the
output's w,h,image,masks,extras, "line_bytes" = the bytes of each of its separations in a
line, "arg_KEY" = the operation's arguments (KEY as the test's argument parser names it),
and the lines the operation must give in block "out". Lines hold each separation's row in
turn: 1-bit rows packed most significant bit first, 16-bit samples in native order, extra
separations 8-bit; a line of 16-bit separations is padded to an even length, the pad
counted to its last separation.

The model paints whole inputs in order over a zero canvas by the operation's integer
rules (cover K from the mask and the opacity, the output mask M' = M + K - (M K + h) / F,
blended samples clamped to full scale F), independently of the operation's code.
"""
import math
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests" / "support"))
import opcases  # noqa: E402


def sep_bytes(width, depths):
    b = [(width * d + 7) // 8 for d in depths]
    if depths and depths[0] == 16 and sum(b) % 2:
        b[-1] += 1
    return b


class Image:
    def __init__(self, depth, w, h, image, masks, extras, rng, mask_kind="random"):
        self.depth, self.w, self.h = depth, w, h
        top = {1: 1, 8: 255, 16: 65535}[depth]
        dt = np.uint16 if depth == 16 else np.uint8
        self.image = rng.integers(0, top + 1, (h, w, image)).astype(dt)
        self.masks = []
        for _ in range(masks):
            if mask_kind == "full":
                m = np.full((h, w), top, dt)
            else:
                m = rng.integers(0, top + 1, (h, w)).astype(dt)
                if depth != 1:
                    m[rng.random((h, w)) < 0.25] = 0
                    m[rng.random((h, w)) < 0.25] = top
            self.masks.append(m)
        self.extras = rng.integers(0, 256, (h, w, extras)).astype(np.uint8)

    def counts(self):
        return (self.image.shape[2], len(self.masks), self.extras.shape[2])

    def depths(self):
        i, m, e = self.counts()
        return [self.depth] * (i + m) + [8] * e

    def lines(self):
        rows = []
        b = sep_bytes(self.w, self.depths())
        for y in range(self.h):
            parts = [self.image[y, :, k] for k in range(self.image.shape[2])] + [m[y] for m in self.masks]
            row = []
            for k, p in enumerate(parts):
                row.append(pack(p, self.depth))
            for k in range(self.extras.shape[2]):
                row.append(self.extras[y, :, k].tobytes())
            row = [r + bytes(n - len(r)) for r, n in zip(row, b)]
            rows.append(b"".join(row))
        return b"".join(rows)


def pack(samples, depth):
    if depth == 1:
        return np.packbits(samples.astype(np.uint8)).tobytes()
    return samples.tobytes()


def fraction_pixels(f, size):
    v = f * size + 0.5
    return 0 if math.isnan(v) else int(v)


def merge(inputs, args):
    depth = inputs[0].depth
    top = {1: 1, 8: 255, 16: 65535}[depth]
    n = len(inputs)
    offs = [(0, 0)] * n
    for i in range(1, n):
        k = 2 * (i - 1)
        x = y = 0
        if "offset_list" in args:
            if k + 1 < len(args["offset_list"]):
                x, y = args["offset_list"][k], args["offset_list"][k + 1]
        elif "foffset" in args and k + 1 < len(args["foffset"]):
            x = fraction_pixels(args["foffset"][k], inputs[0].w)
            y = fraction_pixels(args["foffset"][k + 1], inputs[0].h)
        if "pin" in args:
            if k + 1 < len(args["pin"]):
                x -= args["pin"][k]
                y -= args["pin"][k + 1]
        elif "fpin" in args and k + 1 < len(args["fpin"]):
            x -= fraction_pixels(args["fpin"][k], inputs[i].w)
            y -= fraction_pixels(args["fpin"][k + 1], inputs[i].h)
        offs[i] = (x, y)
    opac = [1.0] * n
    for i in range(1, n):
        if "opacity" in args and i - 1 < len(args["opacity"]):
            a = args["opacity"][i - 1]
            opac[i] = 0.0 if math.isnan(a) else min(max(a, 0.0), 1.0)
    fit = "fit" in args
    if fit:
        x0 = min(0, min(o[0] for o in offs))
        y0 = min(0, min(o[1] for o in offs))
        x1 = max(inputs[0].w, max(o[0] + im.w for o, im in zip(offs, inputs)))
        y1 = max(inputs[0].h, max(o[1] + im.h for o, im in zip(offs, inputs)))
        W, H = x1 - x0, y1 - y0
        place = [(o[0] - x0, o[1] - y0, 0, 0, im.w, im.h) for o, im in zip(offs, inputs)]
    else:
        W, H = inputs[0].w, inputs[0].h

        def axis(off, size, canvas):
            if off < 0:
                skip = min(-off, size)
                return 0, skip, max(min(size - skip, canvas), 0)
            return min(off, canvas), 0, max(min(canvas - off, size), 0)
        place = []
        for o, im in zip(offs, inputs):
            fc, sx, vw = axis(o[0], im.w, W)
            fr, sy, vh = axis(o[1], im.h, H)
            place.append((fc, fr, sx, sy, vw, vh))
    nimg = inputs[0].counts()[0]
    has_mask = fit or inputs[0].counts()[1] > 0
    nextra = max(im.counts()[2] for im in inputs)
    dt = np.uint16 if depth == 16 else np.uint8
    out_img = np.zeros((H, W, nimg), dt)
    out_mask = np.zeros((H, W), dt)
    out_ext = np.zeros((H, W, nextra), np.uint8)
    for i, (im, (fc, fr, sx, sy, vw, vh)) in enumerate(zip(inputs, place)):
        if vw <= 0 or vh <= 0:
            continue
        src = im.image[sy:sy + vh, sx:sx + vw].astype(np.int64)
        ext = np.zeros((vh, vw, nextra), np.uint8)
        ne = im.counts()[2]
        ext[:, :, :ne] = im.extras[sy:sy + vh, sx:sx + vw]
        o_img = out_img[fr:fr + vh, fc:fc + vw]
        o_mask = out_mask[fr:fr + vh, fc:fc + vw]
        o_ext = out_ext[fr:fr + vh, fc:fc + vw]
        m = im.masks[0][sy:sy + vh, sx:sx + vw].astype(np.int64) if im.masks else None
        if depth == 1:
            sel = np.ones((vh, vw), bool) if m is None else m == 1
            o_img[sel] = src[sel]
            o_ext[sel] = ext[sel]
            o_mask[sel] = 1
            continue
        opaque = opac[i] >= 1 - 1e-8
        if m is None:
            if opaque:
                K = np.full((vh, vw), top, np.int64)
            elif depth == 8:
                K = np.full((vh, vw), int(255 * opac[i]), np.int64)
            else:
                K = np.full((vh, vw), int(opac[i] * 65535), np.int64)
        else:
            if opaque:
                K = m
            elif depth == 8:
                K = np.floor(m * opac[i]).astype(np.int64)
            else:
                K = np.floor(m.astype(np.float64) * opac[i]).astype(np.int64)
        half = top // 2
        out = o_img.astype(np.int64)
        Kx = K[:, :, None]
        if has_mask:
            M = o_mask.astype(np.int64)
            M2 = M + K - (M * K + half) // top
            M2x = M2[:, :, None]
            q = np.where(M2x == 0, 0, ((top - Kx) * out + Kx * src + M2x // 2) // np.maximum(M2x, 1))
            o_img[:] = np.minimum(q, top).astype(dt)
            o_mask[:] = M2.astype(dt)
        else:
            o_img[:] = (((top - Kx) * out + Kx * src + half) // top).astype(dt)
        if m is None:
            copy = (int(255 * opac[i]) >= 128 if not opaque else True) if depth == 8 else opac[i] >= 0.5
            if copy:
                o_ext[:] = ext
        else:
            sel = K >= half + 1
            o_ext[sel] = ext[sel]
    return W, H, nimg, 1 if has_mask else 0, nextra, out_img, out_mask, out_ext, depth


def out_lines(res):
    W, H, nimg, nmask, nextra, img, mask, ext, depth = res
    depths = [depth] * (nimg + nmask) + [8] * nextra
    b = sep_bytes(W, depths)
    rows = []
    for y in range(H):
        parts = [pack(img[y, :, k], depth) for k in range(nimg)]
        if nmask:
            parts.append(pack(mask[y], depth))
        parts += [ext[y, :, k].tobytes() for k in range(nextra)]
        rows.append(b"".join(p + bytes(n - len(p)) for p, n in zip(parts, b)))
    return b"".join(rows), b


def fmt(v):
    if isinstance(v, (list, tuple)):
        return ",".join(fmt(x) for x in v)
    return repr(v) if isinstance(v, float) else str(v)


def main():
    rng = np.random.default_rng(122)
    cases = []

    def img(depth, w, h, i=1, m=0, e=0, kind="random"):
        return Image(depth, w, h, i, m, e, rng, kind)

    for d in (1, 8, 16):
        cases += [
            ("top_wins_%d" % d, [img(d, 13, 5), img(d, 13, 5)], {}),
            ("negative_offset_%d" % d, [img(d, 37, 9, 1, 0, 1), img(d, 20, 12, 1, 0, 1)], {"offset_list": [-5, -5]}),
            ("negative_offset_fit_%d" % d, [img(d, 37, 9, 1, 0, 1), img(d, 20, 12, 1, 0, 1)],
             {"offset_list": [-5, -5], "fit": ""}),
            ("fit_gaps_%d" % d, [img(d, 9, 4, 3), img(d, 7, 3, 3)], {"offset_list": [14, 6], "fit": ""}),
            ("masked_%d" % d, [img(d, 33, 6, 2, 0, 0), img(d, 25, 5, 2, 1, 2)], {"offset_list": [3, 1]}),
            ("masked_over_mask_%d" % d, [img(d, 33, 6, 2, 1, 1), img(d, 25, 5, 2, 1, 0), img(d, 9, 9, 2, 1, 2)],
             {"offset_list": [3, 1, 20, -2], "opacity": [0.7, 0.3]}),
            ("masked_fit_opacity_%d" % d, [img(d, 17, 6, 1, 1, 0), img(d, 11, 5, 1, 1, 1)],
             {"offset_list": [-9, 4], "fit": "", "opacity": [0.6]}),
            ("opacity_half_%d" % d, [img(d, 12, 4, 1, 0, 1), img(d, 12, 4, 1, 0, 1)], {"opacity": [0.5]}),
            ("opacity_clamped_%d" % d, [img(d, 12, 4), img(d, 12, 4), img(d, 6, 2)],
             {"opacity": [-0.5, 7.0], "offset_list": [0, 0, 2, 1]}),
            ("opacity_nan_%d" % d, [img(d, 12, 4, 1, 1), img(d, 12, 4, 1, 1)], {"opacity": [float("nan")]}),
            ("pins_%d" % d, [img(d, 30, 20), img(d, 10, 8), img(d, 4, 4)],
             {"offset_list": [15, 10, 29, 19], "pin": [5, 4, 0, 0]}),
            ("fractions_%d" % d, [img(d, 30, 20, 1, 1), img(d, 10, 8, 1, 1)],
             {"foffset": [0.5, 0.5], "fpin": [0.5, 0.5]}),
            ("off_canvas_%d" % d, [img(d, 10, 6), img(d, 4, 3), img(d, 4, 30)],
             {"offset_list": [10, 0, 0, 6]}),
            ("above_canvas_%d" % d, [img(d, 10, 6), img(d, 4, 3)], {"offset_list": [2, -40]}),
            ("surplus_pairs_%d" % d, [img(d, 10, 6), img(d, 4, 3)], {"offset_list": [1, 1, 5, 5, 7, 7]}),
        ]
    # White input 0 under a half-transparent input without a mask.
    for d in (8, 16):
        white = img(d, 6, 3, 1, 0, 1)
        white.image[:] = 255 if d == 8 else 65535
        cases.append(("half_over_white_%d" % d, [white, img(d, 6, 3, 1, 0, 1)], {"opacity": [0.5]}))
    made = []
    for name, ins, args in cases:
        res = merge(ins, args)
        data, b = out_lines(res)
        c = opcases.Case(name=name, depth=ins[0].depth, inputs=len(ins), shape=list(res[:5]), line_bytes=b)
        for k, im in enumerate(ins):
            c["in%d" % k] = [im.w, im.h, *im.counts()]
            c.data["in%d" % k] = im.lines()
        for k, v in args.items():
            c["arg_" + k] = fmt(v)
        c.data["out"] = data
        made.append(c)
    opcases.write(sys.argv[1], made)


if __name__ == "__main__":
    main()
