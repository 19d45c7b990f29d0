"""Independent model of the right-angle rotations: NumPy's rot90.

Reads manifest.txt from the folder given; each line "name width height quarter_turns"
names a file name.src of height x width pixel values (uint8, row by row) and writes
name.exp, the image turned clockwise by quarter_turns x 90 degrees (np.rot90 turns
counter-clockwise, hence the negative count).

usage: rotate_model.py <folder>
"""
import os
import sys
import numpy as np


def main(folder):
    with open(os.path.join(folder, "manifest.txt")) as f:
        for line in f:
            name, w, h, k = line.split()
            a = np.fromfile(os.path.join(folder, name + ".src"), dtype=np.uint8)
            a = a.reshape(int(h), int(w))
            np.ascontiguousarray(np.rot90(a, -int(k))).tofile(os.path.join(folder, name + ".exp"))


if __name__ == "__main__":
    main(sys.argv[1])
