"""NumPy bit model of blitting a rectangle of one image onto another.

Rows are planes of samples packed from the most significant bit: one plane of interleaved
samples (pixel interleave) or one plane per separation. The rectangle of the source at
(ox, oy) of w x h pixels replaces the destination's pixels at (px, py); with a transparent
colour, source pixels whose first min(values, 4) values equal it leave the destination;
in "and" mode every destination bit in the rectangle is ANDed with the source bit. Bits
outside the rectangle, padding included, keep the destination's values.

Usage: bitblt_model.py CASES
CASES holds one case a line: "prefix depth spp planes row_bytes_dst row_bytes_src Wd Hd Ws
Hs px py ox oy w h mode [colour...]" with mode "copy", "transparent" or "and"; it reads
prefix.dst and prefix.src (planes row after row within each line) and writes
prefix.want."""
import sys

import numpy as np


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


def run(parts):
    prefix = parts[0]
    depth, spp, planes, rbd, rbs, wd, hd, ws, hs, px, py, ox, oy, w, h = map(int, parts[1:16])
    mode = parts[16]
    colour = [int(c) for c in parts[17:]]
    dbits = plane_bits(open(prefix + ".dst", "rb").read(), hd, planes, rbd)
    sbits = plane_bits(open(prefix + ".src", "rb").read(), hs, planes, rbs)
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
    out = np.packbits(dbits, axis=2, bitorder="big")
    open(prefix + ".want", "wb").write(out.tobytes())


def main():
    for line in open(sys.argv[1]):
        if line.strip():
            run(line.split())


if __name__ == "__main__":
    main()
