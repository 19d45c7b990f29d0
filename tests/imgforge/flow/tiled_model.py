"""NumPy model of the tiled layout.

An image of W x H pixels is cut into tiles of tw x th pixels, nx = ceil(W / tw) across and
ny = ceil(H / th) down; the tiles are stored one after another, band by band and left to
right within a band, each tile line by line, as an image tw pixels wide and th * nx * ny
lines high. Tile pixels outside the image are zero. Untiling takes the tiles back into
place and keeps the top-left OW x OH pixels.

Lines are planes of samples packed from the most significant bit, each plane padded with
zero bits to its row bytes: one plane of interleaved samples (pixel interleave) or one per
part (scanline interleave).

Usage: tiled_model.py CASES OUT. Each case (tests/support/opcases.py) gives "depth", "spp",
"planes", "size" (W, H), "row_bytes", "tile" (tw, th), "tile_row_bytes", "kept" (OW, OH)
and "kept_row_bytes", with the image's lines in block "in". The model writes "tiled" (the
tiled image) and "untiled" (that tiled image untiled to OW x OH)."""
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests" / "support"))
import opcases  # noqa: E402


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


def run(case):
    depth, spp, planes = case.number("depth"), case.number("spp"), case.number("planes")
    w, h = case.numbers("size")
    tw, th = case.numbers("tile")
    ow, oh = case.numbers("kept")
    rb, trb, orb = case.number("row_bytes"), case.number("tile_row_bytes"), case.number("kept_row_bytes")
    bpp = depth * spp
    img = unpack(case.data["in"], h, planes, rb, w, bpp)
    nx, ny = -(-w // tw), -(-h // th)
    padded = np.zeros((ny * th, nx * tw, planes, bpp), dtype=np.uint8)
    padded[:h, :w] = img
    # (band, row, tile, x) -> (band, tile, row, x): tiles one after another in each band.
    tiles = padded.reshape(ny, th, nx, tw, planes, bpp).transpose(0, 2, 1, 3, 4, 5)
    tiled = tiles.reshape(ny * nx * th, tw, planes, bpp)
    case.data["tiled"] = pack(tiled, trb)

    back = tiled.reshape(ny, nx, th, tw, planes, bpp).transpose(0, 2, 1, 3, 4, 5)
    whole = back.reshape(ny * th, nx * tw, planes, bpp)
    case.data["untiled"] = pack(whole[:oh, :ow], orb)


def main():
    cases = opcases.read(sys.argv[1])
    for case in cases:
        run(case)
    opcases.write(sys.argv[2], cases)


if __name__ == "__main__":
    main()
