"""Makes the seeds of the error-diffusion fuzz target (run from the source root:
/usr/bin/python3 tests/fuzz/make_floyd_seeds.py): grey bands at 8 and 4 bits (an odd start
column, band and row calls, one past the source's bottom), a 6 x 6 x 6 cube from offset
40, and colormaps at 8 and 4 bits, over pages of gradients with noise."""
import os
import random

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
seeds = os.path.join(root, "tests/fuzz/seeds/floyd")
os.makedirs(seeds, exist_ok=True)


def write(name, kind, w, h, x, y, width, band, dw, dh, levels, offset, count, calls, seed):
    rng = random.Random(seed)
    head = [kind, w - 1, h - 1, x + 16, y + 16, width + 8, band + 4, dw - 1, dh - 1]
    head += list(levels) + [offset, count - 1]
    for dest_row, src_row, row in calls:
        head += [dest_row + 8, src_row + 8, row]
    channels = 1 if kind < 2 else 3
    pixels = [min(255, max(0, (x * 255 // max(1, w - 1)) + rng.randrange(-40, 40)))
              for _ in range(channels) for _ in range(h) for x in range(w)]
    if kind == 1:
        pixels = [p >> 4 for p in pixels]
    entries = [rng.randrange(256) for _ in range(3 * count)]
    open(os.path.join(seeds, name), "wb").write(bytes(head + pixels + entries))


write("grey8-bands-and-rows", 0, 40, 20, 3, 0, 30, 5, 30, 20, (0, 0, 0), 0, 1,
      [(0, 0, 0), (5, 5, 1), (6, 6, 0), (11, 11, 0)], 1)
write("grey4-odd-start", 1, 41, 12, 5, 2, 33, 3, 40, 12, (9, 0, 0), 0, 1,
      [(0, 2, 0), (3, 5, 0), (6, 8, 1), (7, 9, 0)], 2)
write("grey8-past-the-bottom", 0, 33, 10, 0, 6, 33, 4, 33, 10, (0, 0, 0), 0, 1,
      [(0, 6, 0), (4, 10, 0), (-1, 6, 1), (0, 7, 1)], 3)
write("cube-666-offset-40", 2, 37, 9, 1, 0, 36, 3, 36, 9, (6, 6, 6), 40, 1,
      [(0, 0, 0), (3, 3, 0), (6, 6, 0), (7, 7, 0)], 4)
write("map8", 3, 35, 8, 0, 0, 35, 4, 35, 8, (1, 0, 0), 3, 20,
      [(0, 0, 0), (4, 4, 0), (5, 4, 0), (0, 5, 0)], 5)
write("map4-16-entries", 4, 33, 8, 0, 0, 33, 2, 34, 8, (0, 0, 0), 0, 16,
      [(0, 0, 0), (2, 2, 0), (4, 4, 0), (6, 6, 0)], 6)
