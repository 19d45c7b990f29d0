"""Independent model of the bit-depth conversions of framed rasters.

Reads a manifest of cases written by depth_test.cpp; for each case reads the source (and
map) buffer and the destination's initial bytes, and writes the destination bytes the
conversion must leave: image pixels by each rule, tail bits as each conversion states
them, every other byte unchanged. Buffers are 32-bit words in native order, first pixel
in the most significant bits; every raster has a 32-pixel frame.

usage: depth_model.py <folder>   (reads manifest.txt, writes exp_<n>.bin)
"""
import sys
import numpy as np

FRAME = 32


class Raster:
    def __init__(self, data, base, stride, depth):
        self.w = data  # uint32 array of the whole buffer
        self.base = base  # byte offset of the framed origin
        self.stride = stride
        self.depth = depth

    def _pos(self, x, y):
        bit = (x + FRAME) * self.depth
        byte = self.base + (y + FRAME) * self.stride + (bit // 32) * 4
        return byte // 4, 32 - self.depth - bit % 32

    def get(self, x, y):
        i, s = self._pos(x, y)
        return (int(self.w[i]) >> s) & ((1 << self.depth) - 1)

    def put(self, x, y, v):
        i, s = self._pos(x, y)
        m = ((1 << self.depth) - 1) << s
        self.w[i] = np.uint32((int(self.w[i]) & ~m & 0xFFFFFFFF) | ((v << s) & m))


def threshold_rule(func, p, prm, m=None):
    if func in ("Mid8", "MidInv8"):
        return p >= 128
    if func in ("Mid4", "MidInv4"):
        return p >= 8
    if func in ("Mid2", "MidInv2"):
        return p >= 2
    if func in ("At8", "AtInv8"):
        return (p >> 1) >= (prm[0] >> 1)
    if func in ("At4", "AtInv4"):
        return p >= prm[0]
    if func in ("Band8", "BandInv8"):
        lo, hi = prm
        return (lo >> 1) <= (p >> 1) <= (lo >> 1) + ((hi - lo) >> 1)
    if func in ("Band4", "BandInv4"):
        return prm[0] <= p <= prm[1]
    if func == "Map":
        return (p >> 1) >= (m >> 1) if prm[0] != 0 else (p >> 1) < (m >> 1)
    raise ValueError(func)


INVERTED = {"MidInv8", "MidInv4", "MidInv2", "AtInv8", "AtInv4", "BandInv8", "BandInv4"}
CLEARED = INVERTED | {"Band4", "Map"}
SRC_DEPTH = {"Mid8": 8, "MidInv8": 8, "Mid4": 4, "MidInv4": 4, "Mid2": 2, "MidInv2": 2,
             "At8": 8, "AtInv8": 8, "At4": 4, "AtInv4": 4, "Band8": 8, "BandInv8": 8,
             "Band4": 4, "BandInv4": 4, "Map": 8}


def model(func, width, height, src, dst, prm, mp):
    if func in SRC_DEPTH:
        sd = SRC_DEPTH[func]
        last_word = (width - 1) // 32
        last_feed = (width - 1) * sd // 32
        for y in range(height):
            for x in range((last_word + 1) * 32):
                if x >= width and func in CLEARED:
                    bit = 0
                elif x * sd // 32 > last_feed:
                    # Not read by the kernel: a zero collection bit through the tables.
                    bit = 1 if func in INVERTED else 0
                else:
                    m = None
                    if func == "Map":
                        mw, mh = prm[1], prm[2]
                        if mw == width and mh == height:
                            m = mp.get(x, y)
                        else:
                            sx = mw * 65536 // width
                            sy = mh * 65536 // height
                            m = mp.get(x * sx // 65536, y * sy // 65536)
                    bit = int(threshold_rule(func, src.get(x, y), prm, m))
                    if func in INVERTED:
                        bit ^= 1
                dst.put(x, y, bit)
        return
    if func in ("8To2", "4To2", "8To4"):
        sd, dd = {"8To2": (8, 2), "4To2": (4, 2), "8To4": (8, 4)}[func]
        per = 32 // dd
        last_word = (width - 1) // per
        last_feed = (width - 1) * sd // 32
        for y in range(height):
            for x in range((last_word + 1) * per):
                v = src.get(x, y) >> (sd - dd) if x * sd // 32 <= last_feed else 0
                dst.put(x, y, v)
        return
    if func == "4To8":
        for y in range(height):
            for x in range((width + 1) // 2 * 2):
                dst.put(x, y, 17 * src.get(x, y))
        return
    if func in ("MapNib", "MapByte"):
        d = 4 if func == "MapNib" else 8
        per = 32 // d
        table = [(v * 7 + 3) % (1 << d) for v in range(1 << d)]  # same map as the test
        for y in range(height):
            for x in range((width + per - 1) // per * per):
                dst.put(x, y, table[src.get(x, y)] if x < width else 0)
        return
    if func in ("1To8", "1To16", "Levels"):
        dd = 16 if func == "1To16" else 8
        per = 32 // dd
        full = (1 << dd) - 1
        for y in range(height):
            for x in range((width + per - 1) // per * per):
                b = src.get(x, y)
                if x >= width:
                    v = 0
                elif func == "Levels":
                    v = prm[1] if b else prm[0]
                else:
                    v = full if (b == 1) != (prm[0] == 1) else 0
                dst.put(x, y, v)
        return
    if func in ("Paint", "Paint2"):
        depth, level, level2 = prm
        white = 15 if depth == 4 else 255
        per = 32 // depth
        for y in range(height):
            for x in range((width + per - 1) // per * per):
                if x >= width:
                    v = 0
                else:
                    a, b = src.get(x, y), mp.get(x, y)
                    if a and b and func == "Paint2":
                        v = level2
                    elif a:
                        v = 0
                    elif b:
                        v = level
                    else:
                        v = white
                dst.put(x, y, v)
        return
    raise ValueError(func)


def main(folder):
    with open(f"{folder}/manifest.txt") as f:
        lines = [l.split() for l in f if l.strip()]
    for n, parts in enumerate(lines):
        func = parts[0]
        width, height, sd, dd, ss, ds, ms, md, guard = map(int, parts[1:10])
        prm = [int(v) for v in parts[10:]]
        src = Raster(np.fromfile(f"{folder}/src_{n}.bin", dtype="<u4").copy(), 0, ss, sd)
        dst = Raster(np.fromfile(f"{folder}/dst_{n}.bin", dtype="<u4").copy(), guard, ds, dd)
        mp = None
        if ms:
            mp = Raster(np.fromfile(f"{folder}/map_{n}.bin", dtype="<u4").copy(), 0, ms, md)
        model(func, width, height, src, dst, prm, mp)
        dst.w.astype("<u4").tofile(f"{folder}/exp_{n}.bin")


if __name__ == "__main__":
    main(sys.argv[1])
