#!/usr/bin/env python3
"""Reads the platen analysis's selection text and result text as their readers would.

Each selection entry ("-derotate A -selection N" and N points as fractions with five
decimals, entries joined by " : \\n") must give its result line: "window: x y w h   angle:  A"
with the box of its points clamped to [0, 1]. Prints what differs and exits 1.

Usage: platen_texts.py SELECTION RESULT ENTRIES
"""
import re
import sys
from decimal import Decimal


def main():
    selection = open(sys.argv[1]).read()
    result = open(sys.argv[2]).read()
    want_entries = int(sys.argv[3])
    entries = selection.split(" : \n")
    lines = result.splitlines()
    bad = []
    if len(entries) != want_entries or len(lines) != want_entries:
        bad.append("entries %d, lines %d, expected %d" % (len(entries), len(lines), want_entries))
    line_re = re.compile(r"^window: (\S+) (\S+) (\S+) (\S+)   angle:  (\S+)$")
    for k, (entry, line) in enumerate(zip(entries, lines)):
        words = entry.split()
        if words[0] != "-derotate" or words[2] != "-selection":
            bad.append("entry %d head: %r" % (k, words[:4]))
            continue
        angle, n = float(words[1]), int(words[3])
        nums = words[4:]
        if len(nums) != 2 * n:
            bad.append("entry %d: %d numbers for %d points" % (k, len(nums), n))
        for t in nums:
            if not re.fullmatch(r"-?\d+\.\d{5}", t):
                bad.append("entry %d: %r is not printed with five decimals" % (k, t))
        xs = [float(v) for v in nums[0::2]]
        ys = [float(v) for v in nums[1::2]]
        x0, y0 = max(0.0, min([1.0] + xs)), max(0.0, min([1.0] + ys))
        x1, y1 = min(1.0, max([0.0] + xs)), min(1.0, max([0.0] + ys))
        m = line_re.match(line)
        if not m:
            bad.append("line %d: %r" % (k, line))
            continue
        got = [float(v) for v in m.groups()]
        want = [x0, y0, x1 - x0, y1 - y0, angle]
        if any(abs(a - b) > 1e-6 for a, b in zip(got, want)):
            bad.append("line %d: %s, expected %s" % (k, got, want))
        for v in m.groups()[:4]:
            # A window value comes from five-decimal coordinates.
            if (Decimal(v) * 100000) % 1 != 0:
                bad.append("line %d: %s is not a multiple of 0.00001" % (k, v))
    if bad:
        print("\n".join(bad))
        sys.exit(1)


if __name__ == "__main__":
    main()
