#!/usr/bin/env python3
"""NumPy model of the general scaler's fixed-point scale library, run by spscale_test.cpp.

Usage: spscale_model.py <cases in> <cases out>. Each case (tests/support/opcases.py) gives
  bits (8, 16), channels, pixel (1: pixel interleave), width, height, align, in_bpl,
  nearest (per channel: sampled, never interpolated), interp (0 nearest, 1 sharp,
  2 cosine, 3 linear, 4 soft, 6 average, 7 user weights), bins, weights (user weights of
  bins 1 .. e - 1), mode (0 factor, 1 two factors, 2 window, 3 exact size), fx, fy, a, b,
  less, greater,
and block "in". Written back with out_w, out_h, out_bpl and block "out"; with scipy=1 also
block "scipy": SciPy's zoom (order 1) of the first channel at the output positions.

Everything is typed from the library's description: units, steps and first positions,
the half weight table in 1/1024, the table rows and their mirrors, the two-read
interpolation, the enlarging and reducing column walks, the centred nearest stepping of
columns and rows, and the interpolating row function with its upper and lower lines.
"""
import math

import numpy as np

import nnscale_model  # its folder's: the case files' reading and writing, shared sizes
from nnscale_model import aligned, side

PI = 3.141592653


def tdiv(a, b):
    """Division rounding toward zero, as the library's signed arithmetic does."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def unit_of(bits, enlarge):
    if bits == 16:
        return 524288
    return 32768 if enlarge else 2048


class Lib:
    def __init__(self, W, H, w, h, bits, interp, e, weights):
        self.W, self.H, self.w, self.h, self.bits, self.interp, self.e = W, H, w, h, bits, interp, e
        self.top = (1 << bits) - 1
        self.ux, self.uy = unit_of(bits, W < w), unit_of(bits, H < h)
        self.sx, self.sy = self.ux * W // w, self.uy * H // h
        self.px = self.sx // 2 + (self.ux // 2) // e + self.ux // 2
        self.py = self.sy // 2 + (self.uy // 2) // e + self.uy // 2
        half = e // 2
        o = []
        for k in range(half):
            x = k + 1
            if interp == 1:
                v = (math.sqrt(math.cos(x * PI / e)) + 1) * 512
            elif interp == 2:
                v = (math.cos(x * PI / e) + 1) * 512
            elif interp == 3:
                v = (2 - x / half) * 512
            elif interp == 4:
                v = ((1 - x / half) ** 1.65 + 1) * 512
            elif interp == 7:
                v = weights[k]
            else:
                v = 512
            o.append(int(math.trunc(v)))
        vals = np.arange(1 << bits, dtype=np.int64)
        rows = np.zeros((e, 1 << bits), dtype=np.int64)
        for k in range(half):
            a = (512 + vals * o[k]) >> 10
            rows[k] = a
            mirror = e - 1 if k == half - 1 else e - 2 - k
            if interp == 7:
                rows[mirror] = ((weights[k] + weights[e - 2 - k]) * vals >> 10) - a
            else:
                rows[mirror] = vals - a
        self.rows = np.clip(rows, 0, self.top)
        self.x_nearest = interp == 0 or W // w > e
        self.y_nearest = interp == 0 or H // h > e
        c, s, near = tdiv(W - w, 2), 0, []
        for _ in range(w):
            while c > tdiv(w, 2):
                s += 1
                c -= w
            near.append(min(s, W - 1))
            c += W
        self.near = near

    def interpolate(self, left, right, r):
        if r == 0:
            return left
        e = self.e
        second = e - 1 if r == e // 2 else e - 1 - r
        return min(int(self.rows[r - 1][left] + self.rows[second][right]), self.top)

    def columns(self, src, nearest):
        W, w, e, u = self.W, self.w, self.e, self.ux
        if nearest or self.x_nearest:
            return [src[i] for i in self.near]
        if W == w:
            return list(src)
        out, pos = [], self.px
        if W < w:
            left = right = src[0]
            nxt = 1
            for _ in range(w):
                if pos >= u:
                    left = right
                    right = src[min(nxt, W - 1)]
                    nxt += 1
                    pos -= u
                out.append(self.interpolate(left, right, pos * e // u))
                pos += self.sx
            return out
        for i in range(W):
            if len(out) == w:
                break
            if pos >= 2 * u:
                pos -= u
                continue
            out.append(self.interpolate(src[i], src[min(i + 1, W - 1)], (pos - u) * e // u))
            pos += self.sx - u
        while len(out) < w:
            out.append(src[W - 1])
        return out

    def scale(self, planes, nearest):
        """planes: per channel an H x W list of rows; returns per channel h x w."""
        H, h, e, u = self.H, self.h, self.e, self.uy
        n = len(planes)
        scaled = lambda y: [self.columns(planes[ch][y], nearest[ch]) for ch in range(n)]  # noqa: E731
        out = [[] for _ in range(n)]
        if self.y_nearest:
            c, s = tdiv(H - h, 2), 0
            line = scaled(0)
            for _ in range(h):
                moved = False
                while c > tdiv(h, 2):
                    s = min(s + 1, H - 1)
                    moved = True
                    c -= h
                if moved:
                    line = scaled(s)
                for ch in range(n):
                    out[ch].append(line[ch])
                c += H
            return out
        upper = lower = scaled(0)
        fetched, pos = 1, self.py
        for _ in range(h):
            while pos >= u:
                upper = lower
                if fetched < H:
                    lower = scaled(fetched)
                    fetched += 1
                else:
                    lower = upper
                pos -= u
            r = pos * e // u
            for ch in range(n):
                if r == 0:
                    out[ch].append(list(upper[ch]))
                elif nearest[ch]:
                    out[ch].append(list(lower[ch] if pos > u // 2 else upper[ch]))
                else:
                    out[ch].append([self.interpolate(a, b, r) for a, b in zip(upper[ch], lower[ch])])
            pos += self.sy
        return out


def geometry(c, W, H):
    mode = c.number("mode")
    fx, fy, a, b = float(c["fx"]), float(c["fy"]), c.number("a"), c.number("b")
    if mode == 0:
        return side(W * fx), side(H * fx)
    if mode == 1:
        return side(W * fx), side(H * fy)
    if mode == 3:
        return side(a), side(b)
    a = 2147483647.0 if a < 1 else float(a)
    b = 2147483647.0 if b < 1 else float(b)
    ratio = H / W
    if a >= b / ratio:
        w, h = math.trunc(b / ratio), math.trunc(b)
    else:
        w, h = math.trunc(a), math.trunc(a * ratio)
    if c.number("less"):
        if W < w:
            w, h = W, H
    elif c.number("greater") and w < W:
        w, h = W, H
    return side(w), side(h)


def model(c):
    bits, n, pixel = c.number("bits"), c.number("channels"), c.number("pixel")
    W, H, align = c.number("width"), c.number("height"), c.number("align")
    in_bpl = c.numbers("in_bpl")
    w, h = geometry(c, W, H)
    c["out_w"], c["out_h"] = w, h
    if (w, h) == (W, H):
        c["out_bpl"] = in_bpl
        c.data["out"] = c.data["in"]
        return
    size = bits // 8
    dtype = np.uint8 if bits == 8 else np.dtype("<u2")
    data = np.frombuffer(c.data["in"], dtype=np.uint8).reshape(H, sum(in_bpl))
    planes = []
    if pixel:
        px = data[:, : W * n * size].copy().view(dtype).reshape(H, W, n)
        planes = [px[:, :, ch].astype(int).tolist() for ch in range(n)]
        out_bpl = [aligned(w * n * size, align)]
    else:
        at = 0
        for ch in range(n):
            planes.append(data[:, at:at + W * size].copy().view(dtype).reshape(H, W).astype(int).tolist())
            at += in_bpl[ch]
        out_bpl = [aligned(w * size, align)] * n
    lib = Lib(W, H, w, h, bits, c.number("interp"), c.number("bins"),
              c.numbers("weights") if c.number("interp") == 7 else [])
    out = lib.scale(planes, [bool(v) for v in c.numbers("nearest")])
    rows = bytearray()
    for y in range(h):
        if pixel:
            line = np.array([[out[ch][y][x] for ch in range(n)] for x in range(w)], dtype=dtype).tobytes()
            rows += line + bytes(out_bpl[0] - len(line))
        else:
            for ch in range(n):
                line = np.array(out[ch][y], dtype=dtype).tobytes()
                rows += line + bytes(out_bpl[ch] - len(line))
    c["out_bpl"] = out_bpl
    c.data["out"] = bytes(rows)
    if c.get("scipy") == "1":
        from scipy import ndimage
        img = np.array(planes[0], dtype=np.float64)
        # grid_mode puts output pixel centres at (j + 0.5) W / w - 0.5, the library's positions.
        ref = ndimage.zoom(img, (h / H, w / W), order=1, grid_mode=True, mode="nearest")
        c.data["scipy"] = np.clip(np.rint(ref), 0, 255).astype(np.uint8).tobytes()


if __name__ == "__main__":
    nnscale_model.main(model)
