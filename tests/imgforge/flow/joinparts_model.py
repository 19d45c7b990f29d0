"""NumPy model of joining pixel-interleaved images: every output pixel takes, separation by
separation, one sample of a chosen input pixel; samples of 1 to 16 bits are packed from
the most significant bit, 16-bit samples in little-endian byte order, each row padded to
its alignment.

Usage: joinparts_model.py SPEC OUT
SPEC is a text file: the first line "depth width height alignment", then one line per
input "file samples row_bytes", then one line per output separation "input sample".
The joined rows are written to OUT."""
import sys

import numpy as np


def unpack(raw, depth, samples, width, height, row_bytes):
    rows = np.frombuffer(raw, dtype=np.uint8).reshape(height, row_bytes)
    n = width * samples
    if depth == 16:
        return rows[:, : 2 * n].copy().view("<u2").reshape(height, width, samples).astype(np.uint32)
    bits = np.unpackbits(rows, axis=1, bitorder="big")[:, : n * depth]
    weights = 1 << np.arange(depth - 1, -1, -1, dtype=np.uint32)
    values = (bits.reshape(height, n, depth).astype(np.uint32) * weights).sum(axis=2)
    return values.reshape(height, width, samples)


def pack(values, depth, row_bytes):
    height, width, samples = values.shape
    n = width * samples
    flat = values.reshape(height, n)
    if depth == 16:
        data = flat.astype("<u2").view(np.uint8).reshape(height, 2 * n)
    else:
        shifts = np.arange(depth - 1, -1, -1, dtype=np.uint32)
        bits = ((flat[:, :, None] >> shifts) & 1).astype(np.uint8).reshape(height, n * depth)
        data = np.packbits(bits, axis=1, bitorder="big")
    out = np.zeros((height, row_bytes), dtype=np.uint8)
    out[:, : data.shape[1]] = data
    return out.tobytes()


def main():
    spec, out_file = sys.argv[1], sys.argv[2]
    lines = [l.split() for l in open(spec) if l.strip()]
    depth, width, height, alignment = map(int, lines[0])
    inputs, takes = [], []
    for parts in lines[1:]:
        if len(parts) == 3:
            name, samples, row_bytes = parts[0], int(parts[1]), int(parts[2])
            inputs.append(unpack(open(name, "rb").read(), depth, samples, width, height, row_bytes))
        else:
            takes.append((int(parts[0]), int(parts[1])))
    joined = np.stack([inputs[i][:, :, s] for i, s in takes], axis=2)
    row = (width * len(takes) * depth + 7) // 8
    if alignment:
        row = (row + alignment - 1) // alignment * alignment
    open(out_file, "wb").write(pack(joined, depth, row))


if __name__ == "__main__":
    main()
