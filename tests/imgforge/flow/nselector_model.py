"""NumPy model of the nselector operation, for nselector_test.cpp.

Usage: nselector_model.py <dir>. The folder holds case.json and in<i>.raw, the lines of
each input one after the other; the model writes expected.raw: the primary's lines, in
which each sample of every image and mask part comes from the input that the primary's
Omega byte selects (case["select"][byte])."""
import json
import os
import sys

import numpy as np


def main(folder):
    with open(os.path.join(folder, "case.json")) as f:
        case = json.load(f)
    height = case["height"]
    pixels = case["pixels"]
    sample_bytes = case["sample_bytes"]
    samples = case["sample_parts"]
    primary = case["primary"]
    inputs = []
    for i, parts in enumerate(case["part_bytes"]):
        raw = np.fromfile(os.path.join(folder, "in%d.raw" % i), dtype=np.uint8)
        inputs.append((raw.reshape(height, sum(parts)), parts))
    prim, prim_parts = inputs[primary]
    channel = case["channel"]
    omega_at = sum(prim_parts[: samples + channel])
    tags = prim[:, omega_at : omega_at + pixels]
    select = np.array(case["select"], dtype=np.int64)[tags]  # (height, pixels)
    out = prim.copy()
    dtype = np.uint8 if sample_bytes == 1 else np.dtype("<u2")
    for p in range(samples):
        at = sum(prim_parts[:p])
        dst = out[:, at : at + pixels * sample_bytes].view(dtype)
        for i, (data, parts) in enumerate(inputs):
            src_at = sum(parts[:p])
            src = data[:, src_at : src_at + pixels * sample_bytes].view(dtype)
            dst[select == i] = src[select == i]
    out.tofile(os.path.join(folder, "expected.raw"))


if __name__ == "__main__":
    main(sys.argv[1])
