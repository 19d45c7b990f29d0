"""Makes the seeds of the printwriters fuzz target (run from the source root:
/usr/bin/python3 tests/fuzz/make_printwriters_seeds.py): one run each of the writers'
main paths, in the target's 16 shape bytes (see printwriters_fuzz.cpp) and a pixel pattern."""
import os

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
seeds = os.path.join(root, "tests/fuzz/seeds/printwriters")
os.makedirs(seeds, exist_ok=True)
pixels = bytes((k * 37 + (k >> 2)) & 0xFF for k in range(200))


def write(name, shape):
    open(os.path.join(seeds, name), "wb").write(bytes(shape) + pixels)


# pcl, colour, bits (log2), masks, w-1, h-1, encoding, level, flags, window/res, ..., angle, a, b
write("ps_grey_hex", [0, 0, 3, 0, 36, 8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0])
write("ps_rgb_a85_rotated", [0, 1, 3, 0, 20, 10, 1, 2, 8 | 16, 0, 0, 0, 0, 12, 8, 16])
write("ps_cmy_lzw_window", [0, 3, 3, 0, 30, 12, 2, 2, 4, 2, 1, 10, 5, 0, 0, 0])
write("ps_masked_flate", [0, 1, 3, 1, 17, 6, 3, 3, 2, 0, 0, 0, 0, 0, 0, 0])
write("ps_lab_cie_eps", [0, 4, 3, 0, 9, 9, 4, 2, 1 | 2 | 128, 0, 0, 0, 0, 0, 24, 24])
write("refused-ps_mapped_without_colormap", [0, 11, 2, 0, 15, 7, 6, 1, 32, 0, 0, 0, 0, 0, 16, 8])
write("ps_bilevel_size", [0, 7, 0, 0, 40, 3, 4, 0, 32, 0, 0, 0, 0, 0, 0, 8])
write("pcl_cmyk", [1, 2, 0, 0, 63, 9, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0])
write("pcl_grey_pseudoblack", [3, 0, 0, 0, 63, 31, 3, 0, 0, 125, 0, 0, 0, 0, 0, 0])
