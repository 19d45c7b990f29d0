"""Makes the seeds of the morphology fuzz target (run from the source root:
/usr/bin/python3 tests/fuzz/make_morph_seeds.py): a 3 x 3 brick, the isolated-pixel element,
a wide bar reaching past 31 pixels, an element of misses only and one centred outside
itself, over small pages of text-like strokes at widths 31, 33, 64 and 130."""
import os
import random

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
seeds = os.path.join(root, "tests/fuzz/seeds/morph")
os.makedirs(seeds, exist_ok=True)


def page(w, h, seed):
    rng = random.Random(seed)
    rows = []
    for y in range(h):
        bits = [1 if (x // 3 + y // 4) % 5 == 0 or rng.random() < 0.1 else 0 for x in range(w)]
        bits += [0] * (-len(bits) % 8)
        rows += [int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8)]
    return bytes(rows)


def write(name, ew, eh, cx, cy, op, w, h, values, seed):
    head = bytes([ew - 1, eh - 1, cx + 8, cy + 8, op, (w - 1) & 0xFF, (w - 1) >> 8, h - 1])
    open(os.path.join(seeds, name), "wb").write(head + bytes(values) + page(w, h, seed))


write("brick3x3-dilate", 3, 3, 1, 1, 0, 31, 20, [1] * 9, 1)
write("brick3x3-close", 3, 3, 1, 1, 3, 64, 30, [1] * 9, 2)
write("isolated-erode", 3, 3, 1, 1, 1, 33, 25, [2, 2, 2, 2, 1, 2, 2, 2, 2], 3)
write("bar-reach-35-open", 36, 1, 35, 0, 2, 130, 12, [1] + [0] * 34 + [1], 4)
write("misses-only-erode", 2, 2, 0, 0, 1, 40, 10, [2, 2, 2, 0], 5)
write("centre-outside-dilate", 4, 2, -3, 5, 0, 70, 40, [1, 0, 2, 1, 0, 1, 1, 0], 6)
