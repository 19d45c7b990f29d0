"""Makes the seeds of the binarizer fuzz target (run from the source root:
/usr/bin/python3 tests/fuzz/make_binarize_seeds.py): text-like grey pages at 100, 200, 300
and 400 dpi (a dark one among them), mixed resolutions, selectors 1 and 2, bit 14 and a
high ceiling."""
import os
import random

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
seeds = os.path.join(root, "tests/fuzz/seeds/binarize")
os.makedirs(seeds, exist_ok=True)


def pixels(w, h, seed, paper):
    rng = random.Random(seed)
    out = bytearray()
    for y in range(h):
        for x in range(w):
            ink = (x // 3 + y // 5) % 7 == 0 and (y // 12) % 2 == 0
            out.append(max(0, min(255, (40 if ink else paper) + rng.randint(-6, 6))))
    return bytes(out)


def write(name, wb, hb, xdpi, ydpi, mode, ceiling, paper, seed):
    w, h = 1 + wb * 5 // 4, 1 + hb * 5 // 4
    head = bytes([wb, hb, xdpi & 255, xdpi >> 8, ydpi & 255, ydpi >> 8, mode & 255,
                  (mode >> 8) & 255, ceiling & 255])
    open(os.path.join(seeds, name), "wb").write(head + pixels(w, h, seed, paper))


write("100dpi", 120, 90, 100, 100, 0, 32, 210, 1)
write("200dpi-selector1", 150, 110, 200, 200, 1, 32, 200, 2)
write("300dpi", 200, 160, 300, 300, 0, 32, 215, 3)
write("400dpi-dark", 240, 200, 400, 400, 0, 32, 150, 4)
write("400dpi-bit14-selector2", 160, 120, 400, 150, 0x4002, 32, 150, 5)
write("300dpi-ceiling-high", 180, 140, 300, 300, 0, 127, 190, 6)
write("tiny", 0, 2, 300, 300, 0, 32, 200, 7)
