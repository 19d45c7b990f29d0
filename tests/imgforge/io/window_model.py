#!/usr/bin/env python3
"""NumPy model of cropping an image in memory to a pixel window.

usage: window_model.py CASES
Writes CASES (tests/support/opcases.py), one case a window: "pixels", "scanlines",
"interleave" ("pixel" or "scanline"), "parts" (image, mask, omega), "window" (x, y, w, h),
"clipped" (the window clipped to the image), "bits", "in_bytes" and "out_bytes" (per line
entry), with the image's scanlines in block "in" and the window's in "out". Each kept row is cut entry by entry: the window's bits, most significant bit first, from
bit x * bits-per-pixel of the entry, padded with zero bits to the window's line size.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
import intfile  # noqa: E402
import opcases  # noqa: E402

CASES = [
    # name, pixels, scanlines, interleave, parts, bits per entry, window x y w h
    ("grey1", 37, 5, "scanline", (1, 0, 0), [1], (3, 1, 20, 3)),
    ("grey1_edge", 37, 5, "scanline", (1, 0, 0), [1], (3, 0, 34, 5)),
    ("grey4", 15, 3, "scanline", (1, 0, 0), [4], (1, 1, 9, 2)),
    ("rgb8_pixel", 10, 4, "pixel", (3, 0, 0), [8], (2, 1, 5, 2)),
    ("two16", 9, 3, "scanline", (1, 1, 0), [16, 16], (1, 0, 7, 3)),
    ("rgb_mask1", 13, 4, "scanline", (3, 1, 0), [8, 8, 8, 1], (5, 1, 7, 2)),
    ("whole_after_clip", 6, 4, "scanline", (1, 0, 0), [8], (-2, -1, 8, 10)),
    ("past_right_bottom", 6, 4, "scanline", (1, 0, 0), [8], (4, 2, 10, 10)),
]


def clip(x, w, size):
    lo, hi = min(max(x, 0), size), min(max(x + w, 0), size)
    return lo, max(hi - lo, 0)


def main(out):
    cases = []
    for name, pixels, scanlines, interleave, parts, bits, (x, y, w, h) in CASES:
        samples = sum(parts) if interleave == "pixel" else 1
        in_bytes = intfile.calc_bytes_array(bits, samples, pixels)
        cx, cw = clip(x, w, pixels)
        cy, ch = clip(y, h, scanlines)
        out_bytes = intfile.calc_bytes_array(bits, samples, cw)
        rng = np.random.default_rng(len(name) * 7919 + pixels)
        image = rng.integers(0, 256, size=(scanlines, sum(in_bytes)), dtype=np.uint8)
        rows = []
        for r in range(cy, cy + ch):
            pieces, at = [], 0
            for b, n, m in zip(bits, in_bytes, out_bytes):
                entry_bits = np.unpackbits(image[r, at:at + n])
                bpp = b * samples
                cut = entry_bits[cx * bpp:(cx + cw) * bpp]
                padded = np.zeros(m * 8, dtype=np.uint8)
                padded[:cut.size] = cut
                pieces.append(np.packbits(padded))
                at += n
            rows.append(np.concatenate(pieces) if pieces else np.zeros(0, np.uint8))
        expected = np.concatenate(rows) if rows else np.zeros(0, np.uint8)
        cases.append(opcases.Case(name=name, pixels=pixels, scanlines=scanlines, interleave=interleave,
                                  parts=list(parts), window=[x, y, w, h], clipped=[cx, cy, cw, ch], bits=bits,
                                  in_bytes=list(in_bytes), out_bytes=list(out_bytes),
                                  data={"in": image.tobytes(), "out": expected.astype(np.uint8).tobytes()}))
    opcases.write(out, cases)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
