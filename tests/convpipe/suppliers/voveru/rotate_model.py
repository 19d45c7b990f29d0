"""Independent model of the right-angle rotations: NumPy's rot90.

Reads manifest.txt from the folder given; each line "name width height quarter_turns"
names a file name.src of height x width pixel values (uint8, row by row) and writes
name.exp, the image turned clockwise by quarter_turns x 90 degrees (np.rot90 turns
counter-clockwise, hence the negative count).

With --decode, turns a sample scan into name.src (1 for black) and prints its width and
height, so that a test can rotate a real page.

usage: rotate_model.py <folder>
       rotate_model.py --decode <image file> <output .src file>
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


def decode(image, out):
    from PIL import Image
    img = Image.open(image).convert("L")
    a = (np.asarray(img) < 128).astype(np.uint8)
    a.tofile(out)
    print(a.shape[1], a.shape[0])


if __name__ == "__main__":
    if sys.argv[1] == "--decode":
        decode(sys.argv[2], sys.argv[3])
    else:
        main(sys.argv[1])
