"""Independent model of the pixel-replication tables: for every byte value, the pixels of
the given depth (first pixel in the most significant bits) repeated factor times with
np.repeat, packed back into bits and cut into the table's words.

Writes exp_<factor>_<depth>.bin into the folder given: factor 2 as 256 uint16 values,
factor 4 as 256 uint32, factor 8 as 512 uint32 (entry 256 + v the first word of v, entry
v the second), factor 16 as 1024 uint32 (entry 768 + v the first word ... entry v the
fourth); native byte order.

usage: exptable_model.py <folder>
"""
import os
import sys
import numpy as np


def expanded_bits(v, depth, factor):
    bits = np.unpackbits(np.array([v], dtype=np.uint8))
    pixels = bits.reshape(8 // depth, depth)
    return np.repeat(pixels, factor, axis=0).reshape(-1)


def main(folder):
    for factor in (2, 4, 8, 16):
        for depth in (1, 2, 4, 8):
            word_bits = 16 if factor == 2 else 32
            nwords = 8 * factor // word_bits
            table = np.zeros(256 * nwords, dtype=np.uint16 if factor == 2 else np.uint32)
            for v in range(256):
                bits = expanded_bits(v, depth, factor)
                for k in range(nwords):
                    chunk = bits[k * word_bits:(k + 1) * word_bits]
                    word = int("".join(str(b) for b in chunk), 2)
                    table[(nwords - 1 - k) * 256 + v] = word
            table.tofile(os.path.join(folder, "exp_%d_%d.bin" % (factor, depth)))


if __name__ == "__main__":
    main(sys.argv[1])
