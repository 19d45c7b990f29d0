#!/usr/bin/env python3
"""NumPy model of maps: combined, compacted, reduced and sorted colormaps, and each image's
indices rewritten to the nearest entry of its new map.

Usage: maps_model.py CASEFILE

Reads the cases a test wrote and writes them back with what maps must give. Fields:
"inputs" (the image count), "channels", "entries" (the target), "combine", "compact",
"sort", and per image k "map<k>" (the entry values, entry after entry); blocks "in<k>"
(8-bit indices). Adds "outmap<k>" and blocks "out<k>". Reduction is the stand-in
quantiser's (tests/imgforge/flow/standins.h): the entries at i * n / target.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def compact(m):
    kept = []
    for row in m:
        if not any(np.array_equal(row, k) for k in kept):
            kept.append(row)
    return np.array(kept)


def shrink(m, case):
    if case.number("compact") or case.number("combine"):
        m = compact(m)
    target = case.number("entries")
    if len(m) > target:
        m = np.array([m[i * len(m) // target] for i in range(target)])
    if case.number("sort"):
        m = np.array(sorted(m.tolist()))
    return m


def index_table(old, new):
    table = np.arange(256)
    for k in range(len(old)):
        if k < len(new) and np.array_equal(new[k], old[k]):
            continue
        d = ((new.astype(np.int64) - old[k].astype(np.int64)) ** 2).sum(axis=1)
        table[k] = int(np.argmin(d))  # the lowest of equal distances
    return table


def main():
    cases = opcases.read(sys.argv[1])
    for case in cases:
        n, ch = case.number("inputs"), case.number("channels")
        maps = [np.array(case.numbers(f"map{k}")).reshape(-1, ch) for k in range(n)]
        if case.number("combine"):
            combined = shrink(np.concatenate(maps), case)
            outs = [combined] * n
        else:
            outs = [shrink(m, case) for m in maps]
        for k in range(n):
            table = index_table(maps[k], outs[k])
            pixels = np.frombuffer(case.data[f"in{k}"], dtype=np.uint8)
            case.data[f"out{k}"] = table[pixels].astype(np.uint8).tobytes()
            case[f"outmap{k}"] = [int(v) for v in outs[k].ravel()]
    opcases.write(sys.argv[1], cases)


if __name__ == "__main__":
    main()
