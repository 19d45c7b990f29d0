"""Makes the seeds of the band binarizers' fuzz target (run from the source root:
/usr/bin/python3 tests/fuzz/make_binbands_seeds.py): text-like grey pages in bands of
several heights for both binarizers, at 100-400 dpi, the scale selectors, bit 14, 4-bit
halftone pages, the flag combinations, a band of the wrong width and a page of one row."""
import os
import random
import struct

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
seeds = os.path.join(root, "tests/fuzz/seeds/binbands")
os.makedirs(seeds, exist_ok=True)


def pixels(n, seed, paper):
    rng = random.Random(seed)
    out = bytearray()
    for i in range(n):
        x, y = i % 97, i // 97
        ink = (x // 3 + y // 5) % 7 == 0 and (y // 12) % 2 == 0
        out.append(max(0, min(255, (40 if ink else paper) + rng.randint(-6, 6))))
    return bytes(out)


def write(name, which, wb, hb, dpi, mode, bands, paper=200, seed=1):
    head = bytes([which, wb, hb]) + struct.pack("<HI", dpi, mode & 0xFFFFFFFF) + bytes([len(bands)] + bands)
    open(os.path.join(seeds, name), "wb").write(head + pixels(6000, seed, paper))


# The adaptive binarizer: band bytes are (height - 1) / 2.
write("adaptive-300-bands32", 0, 60, 50, 300, 0, [15, 15, 15, 15, 15])
write("adaptive-400-dark", 0, 70, 60, 400, 0, [31, 31, 31], paper=150, seed=2)
write("adaptive-200-selector1", 0, 50, 40, 200, 1, [20, 20, 20])
write("adaptive-100-bit14-selector2", 0, 40, 30, 100, 0x4002, [10, 10, 10, 10])
write("adaptive-high-bits-bit14", 0, 40, 30, 300, 0x14001, [10, 10])
write("adaptive-wrong-width", 0, 40, 30, 300, 0, [10, 255, 10])
write("adaptive-one-row", 0, 40, 0, 300, 0, [0, 0])
# The halftone binarizer: selector in the low byte, bit 8 4-bit, bits 9-11 the flags.
write("halftone-300-text", 1, 80, 60, 300, 0x600, [31, 31, 31, 31])
write("halftone-150-noflag", 1, 60, 50, 150, 0x400, [31, 31, 31])
write("halftone-200-selector2-clean", 1, 50, 50, 200, 0xE02, [40, 40, 40])
write("halftone-4bit-selector1", 1, 50, 40, 300, 0x701, [20, 20, 20])
write("halftone-nodiffusion", 1, 50, 40, 300, 0xA00, [20, 20])
write("halftone-tall-band", 1, 40, 140, 300, 0x600, [100, 200])
write("halftone-wrong-width", 1, 40, 30, 300, 0x600, [10, 255, 10])
