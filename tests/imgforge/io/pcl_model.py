#!/usr/bin/env python3
"""The bytes a PCL raster job of writepcl must hold, typed from the job's description.

    pcl_model.py CASES ANSWERS

Each case (tests/support/opcases.py) holds in block "rows" "lines" input rows of
"separations" x "row_bytes" bytes (cyan, magenta, yellow, black or one grey plane, one bit
a pixel); "expected" is the line count the header announces, "resolution" the job's;
"pseudo" 1 selects the pseudo-black band mode; "draws" is how many random bytes the
process drew before this job. The answer adds block "job", the job's bytes, and sets
"draws" to the draws after it.
"""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests" / "support"))
import opcases  # noqa: E402

ESC = b"\x1b"
TABLE0 = [62, 41, 158, 143, 57, 145, 72, 198, 168, 123, 152, 31, 86, 92, 155, 40,
          165, 184, 96, 114, 165, 65, 22, 82, 237, 234, 120, 217, 164, 97, 176]


class Random:
    def __init__(self, draws):
        self.t, self.i, self.j, self.draws = list(TABLE0), 0, 13, 0
        for _ in range(draws):
            self.next()

    def next(self):
        self.i = (self.i + 1) % 31
        self.j = (self.j + 1) % 31
        self.t[self.j] ^= self.t[self.i]
        self.draws += 1
        return self.t[self.j]


class Bands:
    def __init__(self, rnd):
        self.rings = {p: [bytes(319)] * 256 for p in "cmyk"}
        self.write = {"k": 0, "c": 28, "m": 54, "y": 80}
        self.read = 0
        self.countdown, self.s, self.widest = 48, 0, 0
        self.rnd = rnd

    def row(self, out, planes):
        n = min(len(planes["k"]), 319)
        for p in "cmyk":
            self.rings[p][self.write[p]] = planes[p][:n] + bytes(319 - n)
            self.write[p] = (self.write[p] + 1) % 256
        self.widest = max(self.widest, n)
        self.countdown -= 1
        if self.countdown == 0:
            self.band(out)

    def band(self, out):
        band = [bytes(320)] * 128
        groups = [("y", 0, 24), ("m", 26, 24), ("c", 52, 24), ("k", 80, 48)]
        colour = (170, 85) if self.s % 2 == 0 else (85, 170)
        black = [(136, 68), (68, 34), (34, 17), (17, 136)][self.s % 4]
        for p, first, rows in groups:
            masks = black if p == "k" else colour
            for r in range(rows):
                src = self.rings[p][(self.read + r) % 256]
                band[first + r] = bytes(b & masks[r % 2] for b in src) + b"\0"
        w = 32 * (self.widest // 32 + 1)
        w = min(w, 320)
        for r in band:
            out += ESC + b"*b%dW" % w + r[:w]
        out += ESC + b"&s0J" + ESC + b"*p-128Y"
        out += ESC + b"&s%dK" % (13 if self.rnd.next() > 212 else 12)
        self.read = (self.read + 12) % 256
        self.countdown = 12
        self.s += 1

    def blank(self, out):
        for _ in range(128):
            self.row(out, {p: b"\0" for p in "cmyk"})


def job(case):
    seps, row_bytes, lines, expected = (case.number(k) for k in ("separations", "row_bytes", "lines", "expected"))
    res, pseudo = case.number("resolution"), case["pseudo"]
    data = case.data["rows"]
    rnd = Random(case.number("draws"))
    out = bytearray()
    out += ESC + b"E" + ESC + b"&12A" + ESC + b"&k0W" + ESC + b"&l0L" + ESC + b"*p0Y"
    out += ESC + b"*t%dR" % int(res)
    bands = None
    if pseudo == "1":
        out += ESC + b"*r0U" + ESC + b"&k35X"
        bands = Bands(rnd)
        bands.blank(out)
    else:
        out += ESC + (b"*r0U" if seps == 1 else b"*r-4U")
    out += ESC + b"*r0A"
    for y in range(lines):
        row = data[y * seps * row_bytes:(y + 1) * seps * row_bytes]
        if seps == 4:
            planes = {p: row[k * row_bytes:(k + 1) * row_bytes] for k, p in enumerate("cmyk")}
        else:
            # grey 1 is white, PCL 1 is a dot
            planes = {"c": bytes(row_bytes), "m": bytes(row_bytes), "y": bytes(row_bytes),
                      "k": bytes(255 - b for b in row)}
        if bands:
            bands.row(out, planes)
        elif seps == 4:
            for p, final in (("k", b"V"), ("c", b"V"), ("m", b"V"), ("y", b"W")):
                out += ESC + b"*b%d" % row_bytes + final + planes[p]
        else:
            out += ESC + b"*b%dW" % row_bytes + planes["k"]
    if bands:
        bands.blank(out)
    if lines == expected:
        out += ESC + b"*rbC\f"
    case.data["job"] = bytes(out)
    case["draws"] = rnd.draws


if __name__ == "__main__":
    opcases.answer_all(job)
