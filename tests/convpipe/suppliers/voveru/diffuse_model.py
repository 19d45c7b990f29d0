"""Independent model of grey Floyd-Steinberg error diffusion, written from the rule rather
than from the packed kernels: rows top to bottom and each left to right (no serpentine),
the working value = tone value + shares received; 1-bit output black below 128 (error v)
else white (error v - 255); 2-bit output codes from the cuts 64, 128, 192 (error v - 85
code); a value below 0 or above 255 decides black or white and passes no error on. Shares
(7e)/16 right, (3e)/16, (5e)/16, (1e)/16 below-left, below and below-right, each truncated
toward zero (not floor-divided); a next-row value is clamped to 0..255 once it has all its
shares. Shares that would leave the row are dropped.

Reads manifest.txt from the folder given; each line "name bits width height" names
name.src (height x width source values, one byte each) and name.tone (the tone table,
256 or 16 entries). Writes name.exp: one byte per pixel, 1 for a set (black) 1-bit pixel,
the code for 2-bit output.

usage: diffuse_model.py <folder>
"""
import os
import sys
import numpy as np


def share(e, k):
    q = abs(k * e) // 16
    return q if k * e >= 0 else -q


def decide(v, bits):
    if v < 0:
        return (1 if bits == 1 else 0), 0
    if v > 255:
        return (0 if bits == 1 else 3), 0
    if bits == 1:
        return (1, v) if v < 128 else (0, v - 255)
    code = v // 64
    return code, v - 85 * code


def diffuse(tone_vals, bits):
    h, w = tone_vals.shape
    out = np.zeros((h, w), dtype=np.uint8)
    cur = [int(v) for v in tone_vals[0]]
    for y in range(h):
        nxt = [int(v) for v in tone_vals[y + 1]] if y + 1 < h else [0] * w
        right = 0
        row = out[y]
        for x in range(w):
            d, e = decide(cur[x] + right, bits)
            row[x] = d
            right = share(e, 7)
            if x > 0:
                nxt[x - 1] += share(e, 3)
            nxt[x] += share(e, 5)
            if x + 1 < w:
                nxt[x + 1] += share(e, 1)
        cur = [min(255, max(0, v)) for v in nxt]
    return out


def main():
    folder = sys.argv[1]
    with open(os.path.join(folder, "manifest.txt")) as f:
        lines = [l.split() for l in f if l.strip()]
    for name, *nums in lines:
        bits, w, h = map(int, nums)
        src = np.fromfile(os.path.join(folder, name + ".src"), dtype=np.uint8).reshape(h, w)
        tone = np.fromfile(os.path.join(folder, name + ".tone"), dtype=np.uint8)
        diffuse(tone[src], bits).tofile(os.path.join(folder, name + ".exp"))


if __name__ == "__main__":
    main()
