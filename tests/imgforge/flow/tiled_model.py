"""NumPy model of the tiled layout.

An image of W x H pixels is cut into tiles of tw x th pixels, nx = ceil(W / tw) across and
ny = ceil(H / th) down; the tiles are stored one after another, band by band and left to
right within a band, each tile line by line, as an image tw pixels wide and th * nx * ny
lines high. Tile pixels outside the image are zero. Untiling takes the tiles back into
place and keeps the top-left OW x OH pixels.

Lines are planes of samples packed from the most significant bit, each plane padded with
zero bits to its row bytes: one plane of interleaved samples (pixel interleave) or one per
part (scanline interleave).

Usage: tiled_model.py CASES
CASES holds one case a line: "prefix depth spp planes W H row_bytes tw th tile_row_bytes
OW OH out_row_bytes"; it reads prefix.img and writes prefix.tiled (the tiled image) and
prefix.untiled (that tiled image untiled to OW x OH)."""
import sys

import numpy as np


def unpack(raw, height, planes, row_bytes, width, bits_per_pixel):
    rows = np.frombuffer(raw, dtype=np.uint8).reshape(height, planes, row_bytes)
    bits = np.unpackbits(rows, axis=2, bitorder="big")[:, :, : width * bits_per_pixel]
    # Each pixel of a plane as its run of bits: (height, width, planes, bits).
    return bits.reshape(height, planes, width, bits_per_pixel).transpose(0, 2, 1, 3)


def pack(pixels, row_bytes):
    height, width, planes, bpp = pixels.shape
    bits = np.zeros((height, planes, row_bytes * 8), dtype=np.uint8)
    bits[:, :, : width * bpp] = pixels.transpose(0, 2, 1, 3).reshape(height, planes, width * bpp)
    return np.packbits(bits, axis=2, bitorder="big").tobytes()


def run(parts):
    prefix = parts[0]
    depth, spp, planes, w, h, rb, tw, th, trb, ow, oh, orb = map(int, parts[1:13])
    bpp = depth * spp
    img = unpack(open(prefix + ".img", "rb").read(), h, planes, rb, w, bpp)
    nx, ny = -(-w // tw), -(-h // th)
    padded = np.zeros((ny * th, nx * tw, planes, bpp), dtype=np.uint8)
    padded[:h, :w] = img
    # (band, row, tile, x) -> (band, tile, row, x): tiles one after another in each band.
    tiles = padded.reshape(ny, th, nx, tw, planes, bpp).transpose(0, 2, 1, 3, 4, 5)
    tiled = tiles.reshape(ny * nx * th, tw, planes, bpp)
    open(prefix + ".tiled", "wb").write(pack(tiled, trb))

    back = tiled.reshape(ny, nx, th, tw, planes, bpp).transpose(0, 2, 1, 3, 4, 5)
    whole = back.reshape(ny * th, nx * tw, planes, bpp)
    open(prefix + ".untiled", "wb").write(pack(whole[:oh, :ow], orb))


def main():
    for line in open(sys.argv[1]):
        if line.strip():
            run(line.split())


if __name__ == "__main__":
    main()
