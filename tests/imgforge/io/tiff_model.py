"""What readtifop should deliver for an uncompressed TIFF, from tifffile's reading of it.

usage: tiff_model.py CASES OUT
Each case (tests/support/opcases.py) gives "file", "page" (from 0), "window" (X, Y, W, H;
W 0 means the whole image) and "nounpack" (0 or 1). The model writes "out": the expected
output lines of the window of that directory: white-is-zero inverted, CIELab a* and b*
moved from signed to offset form, palette indices of 1 and 4 bits one per byte unless
nounpack, every other depth packed most significant bit first, separate planes one after
another in each line.
"""
import sys
from pathlib import Path

import numpy as np
import tifffile

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests" / "support"))
import opcases  # noqa: E402


def pack(v, depth):
    """Rows of samples (rows, n) packed most significant bit first, each row padded to a byte."""
    if depth == 8:
        return v.astype(np.uint8).tobytes()
    if depth == 16:
        return v.astype('<u2').tobytes()
    if depth == 32:
        return v.astype('<u4').tobytes()
    bitsarr = ((v[..., np.newaxis] >> np.arange(depth - 1, -1, -1)) & 1).astype(np.uint8)
    bitsarr = bitsarr.reshape(v.shape[0], -1)
    return b''.join(np.packbits(r).tobytes() for r in bitsarr)


def expected(path, page, x, y, w, h, nounpack):
    with tifffile.TiffFile(path) as tf:
        p = tf.pages[page]
        if p.bitspersample in (2, 4) and not p.is_tiled:
            # tifffile needs imagecodecs for these depths: unpack the raw strips here
            fh = tf.filehandle
            raw = b''
            for off, n in zip(p.dataoffsets, p.databytecounts):
                fh.seek(off)
                raw += fh.read(n)
            per_row = (p.imagewidth * p.samplesperpixel * p.bitspersample + 7) // 8
            rowsb = np.frombuffer(raw[:per_row * p.imagelength], np.uint8).reshape(p.imagelength, per_row)
            bitsv = np.unpackbits(rowsb, axis=1)[:, :p.imagewidth * p.samplesperpixel * p.bitspersample]
            bitsv = bitsv.reshape(p.imagelength, -1, p.bitspersample).astype(np.uint32)
            vals = (bitsv << np.arange(p.bitspersample - 1, -1, -1)).sum(axis=2)
            a = vals.reshape(p.imagelength, p.imagewidth, p.samplesperpixel)
            if p.samplesperpixel == 1:
                a = a[..., 0]
        else:
            a = p.asarray()
        bits = p.bitspersample
        photo = int(p.photometric)
        planar = int(p.planarconfig)
        spp = p.samplesperpixel
    if spp == 1:
        a = a[np.newaxis] if planar == 2 else a[..., np.newaxis]
    if planar == 2 and spp > 1:
        pass  # (planes, rows, cols)
    elif planar != 2:
        a = a  # (rows, cols, samples)
    if planar == 2:
        a = np.moveaxis(a.reshape(spp, a.shape[-2], a.shape[-1]), 0, -1)
    a = a.astype(np.uint32)
    rows, cols = a.shape[0], a.shape[1]
    if w == 0:
        w, h = cols, rows
    a = a[y:y + h, x:x + w]
    top = (1 << bits) - 1
    if photo == 0:
        a = top - a
    if photo == 8:
        a[..., 1:3] ^= 1 << (bits - 1)
    if photo == 3 and bits in (1, 4) and not nounpack:
        data = a[..., 0].astype(np.uint8).tobytes()
    elif planar == 2:
        planes = [pack(a[..., s], bits) for s in range(spp)]
        per = [len(pl) // max(h, 1) for pl in planes]
        data = b''.join(b''.join(pl[r * n:(r + 1) * n] for pl, n in zip(planes, per)) for r in range(h))
    else:
        data = pack(a.reshape(h, w * spp), bits)
    return data


def main():
    cases = opcases.read(sys.argv[1])
    for case in cases:
        x, y, w, h = case.numbers("window")
        case.data["out"] = expected(case["file"], case.number("page"), x, y, w, h, case.number("nounpack") != 0)
    opcases.write(sys.argv[2], cases)


if __name__ == "__main__":
    main()
