#!/usr/bin/env python3
"""Writes the barscan fuzz seeds: rows of Code 39 symbols drawn by the barcode operation
(through the chain runner) and by zint, at 1, 8, 24 and 32 bits.

Usage: make_barscan_seeds.py <qerun> <seeds/barscan folder>"""
import os
import subprocess
import sys
import tempfile

from PIL import Image


def seed(path, depth_code, row_bytes, width, lines=2):
    with open(path, "wb") as f:
        f.write(bytes([depth_code, (width - 1) & 0xFF, (width - 1) >> 8]))
        f.write(row_bytes * lines)


def main():
    qerun, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as d:
        ours = os.path.join(d, "ours.tif")
        subprocess.run([qerun, "barcode", "-type", "Code39", "-data", "AB12", "-thickness", "1",
                        "-height", "1", ":", "writetif", "-filename", ours], check=True)
        z = os.path.join(d, "z.png")
        subprocess.run(["zint", "-b", "8", "--notext", "--scale", "2", "-d", "XY-9", "-o", z], check=True)
        zint_row = Image.open(z).convert("L")
        framed = Image.new("L", (zint_row.width + 40, 1), 255)
        framed.paste(zint_row.crop((0, 0, zint_row.width, 1)), (20, 0))
        for name, img in (("ours", Image.open(ours).convert("L")), ("zint", framed)):
            row = img.crop((0, 0, img.width, 1))
            w = row.width
            seed(os.path.join(out, name + "-8bit"), 1, row.tobytes(), w)
            seed(os.path.join(out, name + "-1bit"), 0, row.convert("1").tobytes(), w)
            seed(os.path.join(out, name + "-24bit"), 2, row.convert("RGB").tobytes(), w)
            seed(os.path.join(out, name + "-32bit"), 3, row.convert("RGBA").tobytes(), w)


if __name__ == "__main__":
    main()
