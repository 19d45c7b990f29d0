"""Makes the seeds of the aicinfo fuzz target (run from the source root:
/usr/bin/python3 tests/fuzz/make_aicinfo_seeds.py): grey and RGB pages of 256 and 512 with a
textured rectangle, 1-bit pages, a uniform page, the arguments, fed whole and by odd counts."""
import os
import random

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
seeds = os.path.join(root, "tests/fuzz/seeds/aicinfo")
os.makedirs(seeds, exist_ok=True)
rng = random.Random(119)


def write(name, flags, images, masks, feed, border, parts, samples):
    head = bytes([flags, images | (masks << 4), feed, border])
    for depth, change in parts:
        head += bytes([depth, change & 0xFF])
    open(os.path.join(seeds, name), "wb").write(head + samples)


def texture(n):
    return bytes(200 if rng.random() < 0.7 else rng.randrange(0, 120) for _ in range(n))


write("grey256", 0, 1, 0, 0, 0, [(8, 0)], texture(90))
write("grey512_tight_by7", 2 | 4, 1, 0, 7, 0, [(8, 0)], texture(70))
write("rgb256_mapped_border", 8 | 16, 3, 0, 33, 20, [(8, 0)] * 3, texture(100))
write("binary512", 1 | 2, 1, 0, 0, 0, [(1, 0)], bytes(rng.randrange(256) for _ in range(60)))
write("binary256_by1", 1, 1, 0, 1, 0, [(1, 0)], bytes(rng.choice([0, 0, 255, 0x5A]) for _ in range(50)))
write("uniform", 0, 1, 0, 0, 0, [(8, 0)], bytes([128]))
write("with_mask", 0, 1, 1, 5, 0, [(8, 0), (1, 0)], texture(60))
