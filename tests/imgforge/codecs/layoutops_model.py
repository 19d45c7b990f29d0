#!/usr/bin/env python3
"""Independent model of the engine's line layouts, for the layout operation tests.

usage: layoutops_model.py interleave DEPTH PARTS PIXELS LINES SEED OUTDIR
  writes OUTDIR/scan.bin (scanline interleave) and OUTDIR/pixel.bin (pixel interleave) of
  the same random image, without alignment.
usage: layoutops_model.py padcases FILE
  writes the cases of the pad operation (tests/support/opcases.py): fields name, depths,
  pixels, lines, interleave, align, args (pad's entries, "bytes:i=8", "replicate:"),
  outpixels, outlinebytes; blocks "in" and "out". Whole-pixel modes add the fewest pixels
  that make the line a whole number of pad units, each new pixel 0 bits, 1 bits (1.0 for
  floats) or a copy of the last pixel; otherwise each separation's line gets zero bytes up
  to a multiple of the pad unit, or up to the alignment.
usage: layoutops_model.py pixr DEPTH PIXELS LINES FRAME SEED OUTDIR
  writes OUTDIR/plain.bin (one part, lines without alignment) and OUTDIR/pixr.bin: FRAME
  blank lines, each line with FRAME blank pixels on both sides padded to 4 bytes, FRAME
  blank lines, every 4 bytes a big-endian word stored in little-endian order.

Storage: depths 1-7 are a bit stream over bytes, 9-15 a bit stream over little-endian
16-bit words, each unit filled from its most significant bit; 8, 16, 32 and 64 are whole
1-, 2-, 4- and 8-byte samples. A 9-16 bit separation is padded to 2 bytes, 32 and 64 to 4.
"""
import os
import sys
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'support'))
import opcases  # noqa: E402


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


def line_rule(depth, samples):
    """Bytes of a separation line of that many samples, as the engine stores it."""
    return len(pad_to(pack(np.zeros(samples, dtype=np.int64), depth), unit_bytes(depth))) \
        if depth not in (32, 64) else samples * depth // 8


def random_samples(rng, depth, n):
    if depth in (32, 64):
        # Floats of the nominal range; the bytes are what matters.
        return rng.random(n * depth // 32).astype('<f4')
    return rng.integers(0, 1 << depth, size=n, dtype=np.int64)


def encode(samples, depth):
    if depth in (32, 64):
        return samples.astype('<f4').tobytes()
    return pad_to(pack(samples, depth), unit_bytes(depth))


def pad_line(samples, depth, pps, mode, unit, align):
    """One separation line (samples of pps parts a pixel) as pad makes it; also the pixel count."""
    pixels = len(samples) // pps if depth not in (32, 64) else len(samples) * 32 // depth // pps
    if mode in ('zero', 'one', 'replicate'):
        pixel_bits = depth * pps
        out_pixels = pixels
        while out_pixels * pixel_bits % (8 * unit):
            out_pixels += 1
        extra = out_pixels - pixels
        words = depth // 32 if depth >= 32 else 1
        last = samples[-pps * words:]
        if mode == 'replicate':
            add = np.tile(last, extra)
        elif depth >= 32:
            add = np.full(extra * pps * words, 1.0 if mode == 'one' else 0.0, dtype='<f4')
        else:
            add = np.full(extra * pps, (1 << depth) - 1 if mode == 'one' else 0, dtype=np.int64)
        out = np.concatenate([samples, add.astype(samples.dtype)])
        b = out.astype('<f4').tobytes() if depth >= 32 else pack(out, depth)
        return b, out_pixels
    b = encode(samples, depth)
    return pad_to(b, align if align else unit), pixels


def padcases(path):
    rng = np.random.default_rng(41)
    pixels, lines = 37, 9
    cases = []

    def add(name, depth, parts, interleave, mode, unit, align=0, in_align=0, args=None):
        pps = parts if interleave == 1 else 1
        seps = 1 if interleave == 1 else parts
        data_in, data_out = b'', b''
        out_pixels = pixels
        out_line = 0
        for _ in range(lines):
            for _s in range(seps):
                v = random_samples(rng, depth, pixels * pps)
                data_in += pad_to(encode(v, depth), in_align) if in_align else encode(v, depth)
                b, out_pixels = pad_line(v, depth, pps, mode, unit, align)
                data_out += b
                if _s == 0:
                    out_line = len(b)
        cases.append(opcases.Case(name=name, depths=[depth] * parts, pixels=pixels, lines=lines,
                                  interleave=interleave, align=in_align, args=args,
                                  outpixels=out_pixels, outlinebytes=out_line,
                                  data={'in': data_in, 'out': data_out}))

    for depth in (1, 2, 4, 8, 16, 32, 64):
        for parts, il in ((1, 0), (3, 0), (3, 1)):
            for mode, unit in (('none', 8), ('zero', 4), ('replicate', 4), ('one', 3)):
                if mode == 'one' and depth == 64:
                    continue   # which floats of a complex sample get 1.0 is not stated
                args = [f'bytes:i={unit}'] + ([] if mode == 'none' else [mode + ':'])
                add(f'{depth} bits, {parts} parts, interleave {il}, {mode}, unit {unit}',
                    depth, parts, il, mode, unit, args=args)
    add('12 bits, 2 parts, zero bytes to 8', 12, 2, 0, 'none', 8, args=['bytes:i=8'])
    add('8 bits, 1 part, pixel: fills zero pixels', 8, 1, 0, 'zero', 4, args=['bytes:i=4', 'pixel:'])
    for depth in (1, 8, 16):
        add(f'{depth} bits, 3 parts, aligned to 8', depth, 3, 0, 'none', 8, align=8, args=['align:i=8'])
        add(f'{depth} bits, 3 parts, aligned 4 stripped', depth, 3, 0, 'none', 1, in_align=4, args=['strip:'])
    opcases.write(path, cases)


def main():
    if sys.argv[1] == 'pixr':
        return pixr()
    if sys.argv[1] == 'padcases':
        return padcases(sys.argv[2])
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
