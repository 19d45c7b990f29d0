#!/usr/bin/python3
# Writes the seeds of the attrbytes fuzz target into seeds/attrbytes/: the rows of the
# byte format, and states the independent encoder (tests/scanpurge/attrbytes_model.py)
# makes of random lists. The first byte of a seed is the target's mode (see
# attrbytes_fuzz.cpp): 0 attributes, 1 raw list, 2 indexed list, 3 name spaces.
import os
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "scanpurge"))
import attrbytes_model  # noqa: E402

out = os.path.join(here, "seeds", "attrbytes")
os.makedirs(out, exist_ok=True)

ROWS = {
    # attribute streams: feature 172 with boolean true, capability (3, 1) with an option of
    # feature 7, value id 1 with an empty list value
    "rows-attributes.bin": bytes([0]) + bytes.fromhex("02ac000000" "050001")
    + bytes.fromhex("07010003000000" "02000207000000") + bytes.fromhex("0401000000" "0b000004000000" "4142524c"),
    "rows-raw.bin": bytes([1]) + bytes.fromhex("4142524c" "02ac000000" "050101"),
    "rows-indexed.bin": bytes([2]) + bytes.fromhex("4142494c4142524c" "0401000000" "050001" "0203000000" "0300" "2a000000"),
    "rows-namespaces.bin": bytes([3]) + bytes.fromhex("41424e53b313580200000000" "4142494c4142524c"),
}
for name, data in ROWS.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)

import random  # noqa: E402
rng = random.Random(186)
for n in range(8):
    attrs = attrbytes_model.rnd_list(rng, 0)
    if not attrs:
        continue
    states = [
        bytes([0]) + b"".join(attrbytes_model.encode_attr(a) for a in attrs),
        bytes([1]) + attrbytes_model.raw_state(attrs),
        bytes([2]) + attrbytes_model.indexed_state(attrs),
        bytes([3]) + attrbytes_model.name_spaces_state(1 + n, attrs),
    ]
    state = states[n % 4]
    if len(state) > 2048:
        continue
    with open(os.path.join(out, "model-%d.bin" % n), "wb") as f:
        f.write(state)
