"""NumPy model of the nselector operation, for nselector_test.cpp.

Usage: nselector_model.py CASES OUT. Each case (tests/support/opcases.py) gives "height",
"pixels", "sample_bytes", "sample_parts", "primary", "channel", "inputs" (their count),
"part_bytesK" (the bytes of each part of input K's line) with input K's lines one after
the other in block "inK", and "select" (the input of each Omega byte). The model writes
"out": the primary's lines, in which each sample of every image and mask part comes from
the input that the primary's Omega byte selects (select[byte])."""
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests" / "support"))
import opcases  # noqa: E402


def select_samples(case):
    height = case.number("height")
    pixels = case.number("pixels")
    sample_bytes = case.number("sample_bytes")
    samples = case.number("sample_parts")
    primary = case.number("primary")
    inputs = []
    for i in range(case.number("inputs")):
        parts = case.numbers("part_bytes%d" % i)
        raw = np.frombuffer(case.data["in%d" % i], dtype=np.uint8)
        inputs.append((raw.reshape(height, sum(parts)), parts))
    prim, prim_parts = inputs[primary]
    channel = case.number("channel")
    omega_at = sum(prim_parts[: samples + channel])
    tags = prim[:, omega_at : omega_at + pixels]
    select = np.array(case.numbers("select"), dtype=np.int64)[tags]  # (height, pixels)
    out = prim.copy()
    dtype = np.uint8 if sample_bytes == 1 else np.dtype("<u2")
    for p in range(samples):
        at = sum(prim_parts[:p])
        dst = out[:, at : at + pixels * sample_bytes].view(dtype)
        for i, (data, parts) in enumerate(inputs):
            src_at = sum(parts[:p])
            src = data[:, src_at : src_at + pixels * sample_bytes].view(dtype)
            dst[select == i] = src[select == i]
    return out.tobytes()


def main():
    cases = opcases.read(sys.argv[1])
    for case in cases:
        case.data["out"] = select_samples(case)
    opcases.write(sys.argv[2], cases)


if __name__ == "__main__":
    main()
