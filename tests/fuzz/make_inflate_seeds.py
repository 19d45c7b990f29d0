"""Makes the seeds of the inflate fuzz target (run from the source root:
/usr/bin/python3 tests/fuzz/make_inflate_seeds.py). Each seed is the target's three shape
bytes (line bytes - 1, lines - 1, piece size - 1) and a zlib stream of a small raster made
here: stored, fixed-code and dynamic-code blocks."""
import os
import zlib

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
seeds = os.path.join(root, "tests/fuzz/seeds/inflate")
os.makedirs(seeds, exist_ok=True)


def raster(width, lines):
    return bytes(((x * 3 + y * 7) ^ (x * y)) & 0xFF for y in range(lines) for x in range(width))


def write(name, width, lines, step, data):
    open(os.path.join(seeds, name), "wb").write(bytes([width - 1, lines - 1, step - 1]) + data)


write("stored", 16, 4, 5, zlib.compress(raster(16, 4), 0))
write("fixed", 32, 8, 7, zlib.compress(bytes(32 * 8), 9))
write("dynamic", 40, 12, 64, zlib.compress(raster(40, 12), 9))
write("one_line", 1, 1, 1, zlib.compress(b"\x80", 6))
