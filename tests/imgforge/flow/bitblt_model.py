"""NumPy bit model of blitting a rectangle of one image onto another.

Rows are planes of samples packed from the most significant bit: one plane of interleaved
samples (pixel interleave) or one plane per separation. The rectangle of the source at
(ox, oy) of w x h pixels replaces the destination's pixels at (px, py); with a transparent
colour, source pixels whose first min(values, 4) values equal it leave the destination;
in "and" mode every destination bit in the rectangle is ANDed with the source bit. Bits
outside the rectangle, padding included, keep the destination's values.

Usage: bitblt_model.py CASES OUT. Each case (tests/support/opcases.py) gives "depth",
"spp", "planes", "row_bytes_dst", "row_bytes_src", "dst" and "src" (width, height), "at"
(px, py), "from" (ox, oy), "size" (w, h), "mode" ("copy", "transparent" or "and") and
"colour" (values, may be empty), with the images' rows in blocks "dst" and "src" (planes row
after row within each line). The model writes the destination after the blit as "out"."""
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests" / "support"))
import opcases  # noqa: E402


def plane_bits(raw, height, planes, row_bytes):
    rows = np.frombuffer(raw, dtype=np.uint8).reshape(height, planes, row_bytes)
    return np.unpackbits(rows, axis=2, bitorder="big")


def values_of(bits, width, spp, depth):
    height, planes, _ = bits.shape
    n = width * spp * depth
    b = bits[:, :, :n].reshape(height, planes, width, spp, depth).astype(np.uint32)
    weights = 1 << np.arange(depth - 1, -1, -1, dtype=np.uint32)
    v = (b * weights).sum(axis=4)  # (H, planes, W, spp)
    return v.transpose(0, 2, 1, 3).reshape(height, width, planes * spp)


def put_values(bits, values, spp, depth):
    height, planes, _ = bits.shape
    width = values.shape[1]
    v = values.reshape(height, width, planes, spp).transpose(0, 2, 1, 3)
    shifts = np.arange(depth - 1, -1, -1, dtype=np.uint32)
    b = ((v[..., None] >> shifts) & 1).astype(np.uint8).reshape(height, planes, width * spp * depth)
    bits[:, :, : width * spp * depth] = b


def run(case):
    depth, spp, planes = case.number("depth"), case.number("spp"), case.number("planes")
    rbd, rbs = case.number("row_bytes_dst"), case.number("row_bytes_src")
    wd, hd = case.numbers("dst")
    ws, hs = case.numbers("src")
    px, py = case.numbers("at")
    ox, oy = case.numbers("from")
    w, h = case.numbers("size")
    mode = case["mode"]
    colour = case.numbers("colour")
    dbits = plane_bits(case.data["dst"], hd, planes, rbd)
    sbits = plane_bits(case.data["src"], hs, planes, rbs)
    d = values_of(dbits, wd, spp, depth)
    s = values_of(sbits, ws, spp, depth)
    region = d[py : py + h, px : px + w]
    take = s[oy : oy + h, ox : ox + w]
    if mode == "and":
        region[...] = region & take
    elif mode == "transparent":
        n = min(region.shape[2], 4)
        keep = np.all(take[..., :n] == np.array(colour[:n]), axis=2)
        region[...] = np.where(keep[..., None], region, take)
    else:
        region[...] = take
    put_values(dbits, d, spp, depth)
    return np.packbits(dbits, axis=2, bitorder="big").tobytes()


def main():
    cases = opcases.read(sys.argv[1])
    for case in cases:
        case.data["out"] = run(case)
    opcases.write(sys.argv[2], cases)


if __name__ == "__main__":
    main()
