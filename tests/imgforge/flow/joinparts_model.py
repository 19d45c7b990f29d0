"""NumPy model of joining pixel-interleaved images: every output pixel takes, separation by
separation, one sample of a chosen input pixel; samples of 1 to 16 bits are packed from
the most significant bit, 16-bit samples in little-endian byte order, each row padded to
its alignment.

Usage: joinparts_model.py CASES OUT. Each case (tests/support/opcases.py) gives "depth",
"width", "height", "alignment", "inputs" (their count), for input K its rows in block
"inK", "samplesK" and "row_bytesK", and "takes": input, sample, ... for each output
separation. The model writes the joined rows as "out"."""
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests" / "support"))
import opcases  # noqa: E402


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


def join(case):
    depth, width, height = case.number("depth"), case.number("width"), case.number("height")
    inputs = [unpack(case.data["in%d" % k], depth, case.number("samples%d" % k), width, height,
                     case.number("row_bytes%d" % k))
              for k in range(case.number("inputs"))]
    t = case.numbers("takes")
    takes = list(zip(t[0::2], t[1::2]))
    joined = np.stack([inputs[i][:, :, s] for i, s in takes], axis=2)
    row = (width * len(takes) * depth + 7) // 8
    alignment = case.number("alignment")
    if alignment:
        row = (row + alignment - 1) // alignment * alignment
    return pack(joined, depth, row)


def main():
    cases = opcases.read(sys.argv[1])
    for case in cases:
        case.data["out"] = join(case)
    opcases.write(sys.argv[2], cases)


if __name__ == "__main__":
    main()
