#!/usr/bin/python3
"""Makes the seeds of jbt_mmr_fuzz in seeds/jbt_mmr: a small generated page coded by
libtiff (pnmtotiff -g4 and -g3, with tiffcp for two-dimensional Group 3) and by netpbm's
pbmtog3, each strip behind the fuzz target's five-byte header (decoder, width - 1, rows - 1)."""
import os
import random
import subprocess
import sys
import tempfile

import tifffile

here = os.path.dirname(os.path.abspath(__file__))
out_dir = os.path.join(here, "seeds", "jbt_mmr")


def page(w, h, seed):
    rng = random.Random(seed)
    rows = []
    for y in range(h):
        bits = [0] * w
        for _ in range(w // 12):
            x = rng.randrange(w)
            for i in range(x, min(w, x + rng.randrange(1, 20))):
                bits[i] = 1
        if y % 7 == 3:
            bits = [1] * w
        rows.append(bits)
    stride = (w + 7) // 8
    data = bytearray()
    for bits in rows:
        row = bytearray(stride)
        for i, b in enumerate(bits):
            if b:
                row[i // 8] |= 0x80 >> (i % 8)
        data += row
    return b"P4\n%d %d\n" % (w, h) + bytes(data)


def strip(tif):
    with tifffile.TiffFile(tif) as t:
        p = t.pages[0]
        with open(tif, "rb") as f:
            f.seek(p.dataoffsets[0])
            return f.read(p.databytecounts[0])


def header(mode, w, h):
    return bytes([mode, (w - 1) >> 8, (w - 1) & 255, (h - 1) >> 8, (h - 1) & 255])


def main():
    os.makedirs(out_dir, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        for name, w, h in (("small", 67, 12), ("fax", 1728, 6)):
            pbm = os.path.join(tmp, name + ".pbm")
            with open(pbm, "wb") as f:
                f.write(page(w, h, w))
            g4 = os.path.join(tmp, name + "_g4.tif")
            g3 = os.path.join(tmp, name + "_g3.tif")
            g32d = os.path.join(tmp, name + "_g32d.tif")
            with open(g4, "wb") as f:
                subprocess.run(["pnmtotiff", "-g4", "-rowsperstrip", "100000", pbm], stdout=f, check=True, stderr=subprocess.DEVNULL)
            with open(g3, "wb") as f:
                subprocess.run(["pnmtotiff", "-g3", "-rowsperstrip", "100000", pbm], stdout=f, check=True, stderr=subprocess.DEVNULL)
            subprocess.run(["tiffcp", "-r", "100000", "-c", "g3:2d", g4, g32d], check=True)
            seeds = {
                "libtiff_g4_" + name: header(0, w, h) + strip(g4),
                "libtiff_g3_1d_" + name: header(1, w, h) + strip(g3),
                "tiffcp_g3_2d_" + name: header(2, w, h) + strip(g32d),
            }
            if w == 1728:
                seeds["pbmtog3_" + name] = header(1, w, h) + subprocess.run(
                    ["pbmtog3", pbm], capture_output=True, check=True).stdout
            for seed, data in seeds.items():
                with open(os.path.join(out_dir, seed), "wb") as f:
                    f.write(data)


if __name__ == "__main__":
    sys.exit(main())
