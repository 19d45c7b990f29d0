#!/usr/bin/env python3
"""Independent model of the engine's line layouts, for the layout operation tests.

usage: layoutops_model.py interleave DEPTH PARTS PIXELS LINES SEED OUTDIR
  writes OUTDIR/scan.bin (scanline interleave) and OUTDIR/pixel.bin (pixel interleave) of
  the same random image, without alignment.
usage: layoutops_model.py pixr DEPTH PIXELS LINES FRAME SEED OUTDIR
  writes OUTDIR/plain.bin (one part, lines without alignment) and OUTDIR/pixr.bin: FRAME
  blank lines, each line with FRAME blank pixels on both sides padded to 4 bytes, FRAME
  blank lines, every 4 bytes a big-endian word stored in little-endian order.

Storage: depths 1-7 are a bit stream over bytes, 9-15 a bit stream over little-endian
16-bit words, each unit filled from its most significant bit; 8, 16, 32 and 64 are whole
1-, 2-, 4- and 8-byte samples. A 9-16 bit separation is padded to 2 bytes, 32 and 64 to 4.
"""
import sys
import numpy as np


def unit_bytes(depth):
    return 1 if depth <= 8 else (2 if depth <= 16 else 4)


def pack(samples, depth):
    """Packs a 1-D array of samples (or raw byte rows for 32/64) into one separation line."""
    if depth in (32, 64):
        return samples.tobytes()
    if depth == 8:
        return samples.astype(np.uint8).tobytes()
    if depth == 16:
        return samples.astype('<u2').tobytes()
    bits = ((samples[:, None].astype(np.int64) >> np.arange(depth - 1, -1, -1)) & 1).ravel()
    unit = 8 if depth < 8 else 16
    pad = (-len(bits)) % unit
    bits = np.concatenate([bits, np.zeros(pad, dtype=bits.dtype)])
    if unit == 8:
        return np.packbits(bits.astype(np.uint8)).tobytes()
    words = bits.reshape(-1, 16) @ (1 << np.arange(15, -1, -1))
    return words.astype('<u2').tobytes()


def pad_to(b, n):
    return b + bytes((-len(b)) % n)


def pixr():
    depth, pixels, lines, frame, seed = (int(v) for v in sys.argv[2:7])
    outdir = sys.argv[7]
    rng = np.random.default_rng(seed)
    s = rng.integers(0, 1 << depth, size=(lines, pixels), dtype=np.int64)
    plain = b''.join(pack(s[l], depth) for l in range(lines))
    framed = np.zeros((lines + 2 * frame, pixels + 2 * frame), dtype=np.int64)
    framed[frame:frame + lines, frame:frame + pixels] = s
    rows = [pad_to(pack(r, depth), 4) for r in framed]
    words = np.frombuffer(b''.join(rows), dtype='>u4').astype('<u4')
    open(outdir + '/plain.bin', 'wb').write(plain)
    open(outdir + '/pixr.bin', 'wb').write(words.tobytes())


def main():
    if sys.argv[1] == 'pixr':
        return pixr()
    depth, parts, pixels, lines, seed = (int(v) for v in sys.argv[2:7])
    outdir = sys.argv[7]
    rng = np.random.default_rng(seed)
    scan, pix = bytearray(), bytearray()
    for _ in range(lines):
        if depth in (32, 64):
            raw = rng.integers(0, 256, size=(parts, pixels, depth // 8), dtype=np.uint8)
            scan += b''.join(pad_to(raw[i].tobytes(), 4) for i in range(parts))
            pix += pad_to(raw.transpose(1, 0, 2).tobytes(), 4)
            continue
        s = rng.integers(0, 1 << depth, size=(parts, pixels), dtype=np.int64)
        scan += b''.join(pad_to(pack(s[i], depth), unit_bytes(depth)) for i in range(parts))
        pix += pad_to(pack(s.T.ravel(), depth), unit_bytes(depth))
    open(outdir + '/scan.bin', 'wb').write(bytes(scan))
    open(outdir + '/pixel.bin', 'wb').write(bytes(pix))


if __name__ == '__main__':
    main()
