"""Makes the seeds of the transforms fuzz target (run from the source root:
/usr/bin/python3 tests/fuzz/make_transforms_seeds.py): fft's output modes, directions,
padding and complex input, and wavelet's banks, levels, DCT, ranges and depths forward and
back, with and without a "Wavelet" section."""
import math
import os
import struct

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
seeds = os.path.join(root, "tests/fuzz/seeds/transforms")
os.makedirs(seeds, exist_ok=True)


def grey(w, h):
    return bytes((x * 7 + y * 13 + (x * y) % 5) % 256 for y in range(h) for x in range(w))


def floats(w, h, scale=1.0):
    return b"".join(struct.pack("<f", scale * math.sin(0.3 * x + 0.2 * y)) for y in range(h) for x in range(w))


def write(name, head, pixels):
    open(os.path.join(seeds, name), "wb").write(head.encode() + b"pixels\n" + pixels)


write("fft_complex_out", "op fft\nsize 16 8\nfeed 3\n", grey(16, 8))
write("fft_sqrt", "op fft\nsize 24 6\nflag sqrt:\n", grey(24, 6))
write("fft_log_max", "op fft\nsize 12 5\nflag log:\nint maxvalue:i 1000\nfeed 2\n", grey(12, 5))
write("fft_optimize", "op fft\nsize 34 3\nflag optimize:\nflag notransform:\n", grey(34, 3))
write("fft_inverse_complex", "op fft\nsize 8 4\ndepth 64\nflag complexin:\nflag inverse:\nflag sqrt:\n",
      floats(16, 4, 100.0))
write("fft_refused_width", "op fft\nsize 514 2\nflag sqrt:\n", b"")
write("fft_one_dim", "op fft\nsize 10 3\nint dimensions:i 1\n", grey(10, 3))
write("wavelet_defaults", "op wavelet\nsize 32 32\nfeed 5\n", grey(32, 32))
write("wavelet_haar_dct", "op wavelet\nsize 64 32\nint filterbank:i 15\nint levels:i 2\nflag dct:\nint gain:i 3\n",
      grey(64, 32))
write("wavelet_float", "op wavelet\nsize 32 16\ndepth 32\nint filterbank:i 7\nint levels:i 1\n", floats(32, 16))
write("wavelet_to_float", "op wavelet\nsize 16 16\nint coefficients:i 32\nint filterbank:i 13\nint levels:i 1\n",
      grey(16, 16))
write("wavelet_inverse_section",
      "op wavelet\nsize 32 32\ndepth 32\nflag inverse:\nint precision:i 8\nfield Pyramid_Levels 2\n"
      "field Filter_Bank 11\nfield DCT_Flag 0\nfield Subbands_Range 2\nfield Block_Arrangement_Flag 1\n",
      floats(32, 32, 0.1))
write("wavelet_bad_bank", "op wavelet\nsize 16 16\nflag inverse:\nfield Filter_Bank 99\nfield Pyramid_Levels 1\n",
      grey(16, 16))
write("wavelet_16", "op wavelet\nsize 16 8\ndepth 16\nint levels:i 1\nint filterbank:i 6\nflag unsigned:\n",
      grey(32, 8))
write("wavelet_scales", "op wavelet\nsize 16 16\nint levels:i 1\nreal iscale:f 2.5\nreal oscale:f 1e30\n",
      grey(16, 16))
