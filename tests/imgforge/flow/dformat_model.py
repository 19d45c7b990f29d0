#!/usr/bin/env python3
"""Independent model of the display layouts of an 8-bit RGB image, for dformat_test.cpp.

usage: dformat_model.py CASES PIXELS LINES SEED
  writes CASES (tests/support/opcases.py), one case of "pixels" and "lines" whose block
  "in" is a random 8-bit RGB image, each line the red, green and blue separations one after
  the other, with one block per layout of it:
  HICOLOR15L.bin, HICOLOR15B.bin  16-bit words of 0rrrrrgggggbbbbb, little- or big-endian
  HICOLOR16L.bin, HICOLOR16B.bin  16-bit words of rrrrrggggggbbbbb, little- or big-endian
  RGB.bin, BGR.bin                three bytes per pixel in that order
  RGBA.bin, ARGB.bin, ABGR.bin, BGRA.bin  four bytes per pixel, the alpha byte 0
"""
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests" / "support"))
import opcases  # noqa: E402


def main():
    pixels, lines, seed = (int(v) for v in sys.argv[2:5])
    rng = np.random.default_rng(seed)
    img = rng.integers(0, 256, size=(lines, 3, pixels), dtype=np.uint16)
    img[0, :, :4] = [[0, 255, 7, 8], [0, 255, 3, 4], [0, 255, 248, 252]]
    r, g, b = (img[:, i, :] for i in range(3))
    a = np.zeros_like(r)
    out = {'in': img.astype(np.uint8).tobytes()}
    w15 = (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3)
    w16 = (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3)
    out['HICOLOR15L'] = w15.astype('<u2').tobytes()
    out['HICOLOR15B'] = w15.astype('>u2').tobytes()
    out['HICOLOR16L'] = w16.astype('<u2').tobytes()
    out['HICOLOR16B'] = w16.astype('>u2').tobytes()
    for name, order in [('RGB', (r, g, b)), ('BGR', (b, g, r)), ('RGBA', (r, g, b, a)), ('ARGB', (a, r, g, b)),
                        ('ABGR', (a, b, g, r)), ('BGRA', (b, g, r, a))]:
        out[name] = np.stack(order, axis=-1).astype(np.uint8).tobytes()
    opcases.write(sys.argv[1], [opcases.Case(name="layouts", pixels=pixels, lines=lines, data=out)])


if __name__ == '__main__':
    main()
