"""Makes the seeds of the binhdr fuzz target with the independent model of the buffer
(tests/imgforge/core/headers/binhdr_model.py): the empty-rest block, the one-section
example, and a full header in both byte orders.

    python3 tests/fuzz/make_binhdr_seeds.py tests/fuzz/seeds/binhdr
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "imgforge", "core", "headers"))
import binhdr_model  # noqa: E402

BASE = {"type": 0, "dims": [640, 480], "parts": [1, 0, 0], "bits": [8], "bpl": [640],
        "compression": 0, "interleave": 1, "photometry": 0, "alignment": 0, "min": 0,
        "pref": 0, "rest": []}
FULL = {"type": 12, "dims": [33, 9, 7], "parts": [3, 1, 2], "bits": [8, 8, 8, 1, 16, 32],
        "bpl": [33, 33, 33, 5, 66, 132], "compression": 5, "interleave": 2, "photometry": 3,
        "alignment": 4, "min": 4096, "pref": 65536,
        "rest": [["Image", [["when", ["31323a3330"]], ["list", ["3120322033", "342035"]],
                            ["tab", ["6109620a"]]]],
                 ["Empty", []], ["Z", [["q", []]]]]}

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
seeds = {
    "empty_rest.qbh": binhdr_model.write(BASE, "L"),
    "one_section.qbh": binhdr_model.write(dict(BASE, rest=[["A", [["b", ["78797a", "61626364"]]]]]), "L"),
    "full_le.qbh": binhdr_model.write(FULL, "L"),
    "full_be.qbh": binhdr_model.write(FULL, "B"),
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
