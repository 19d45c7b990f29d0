"""Independent model of the raster operations, for rasterop_test.cpp.

Writes random framed rasters, raster-operation requests and the destination each request
must give. The model works on arrays of single bits: a row of 32-bit little-endian words
becomes the bits of each word, most significant first, so pixel x of depth d is bits
x*d .. x*d+d-1 of the row. The whole source rectangle is read before the destination is
written, which is what any overlap of source and destination must give.

usage: rasterop_model.py OUT SEED CASES_PER_DEPTH_AND_CODE
"""
import struct
import sys

import numpy as np

DEPTHS = (1, 2, 4, 8, 16)
SOURCE_FREE = (0, 10, 20, 30)


def to_bits(buf, stride):
    words = np.frombuffer(buf, dtype="<u4").astype(">u4")
    return np.unpackbits(np.frombuffer(words.tobytes(), dtype=np.uint8)).reshape(-1, stride * 8)


def from_bits(bits):
    packed = np.packbits(bits.reshape(-1))
    return np.frombuffer(packed.tobytes(), dtype=">u4").astype("<u4").tobytes()


def truth(fn, s, d):
    s = s.astype(bool)
    d = d.astype(bool)
    out = np.zeros(s.shape, dtype=bool)
    if fn & 8:
        out |= s & d
    if fn & 4:
        out |= s & ~d
    if fn & 2:
        out |= ~s & d
    if fn & 1:
        out |= ~s & ~d
    return out.astype(np.uint8)


def clip(c):
    """The clipping rules, on bit counts; returns (dbit, drow, sbit, srow, w, h) or None."""
    d = c["depth"]
    dx, sx, w = c["dstX"] * d, c["srcX"] * d, c["w"] * d
    dy, sy, h = c["dstY"], c["srcY"], c["h"]
    dfw, sfw = c["dstFW"] * d, c["srcFW"] * d
    dfx, sfx = c["dstFX"] * d, c["srcFX"] * d
    has_src = c["srcMode"] != 0
    if c["code"] & 1 == 0:
        if dx < 0:
            sx -= dx; w += dx; dx = 0
        if dy < 0:
            sy -= dy; h += dy; dy = 0
        if sx < 0:
            dx -= sx; w += sx; sx = 0
        if sy < 0:
            dy -= sy; h += sy; sy = 0
        w = min(w, dfw - dfx - dx)
        h = min(h, c["dstFH"] - c["dstFY"] - dy)
        if has_src:
            w = min(w, sfw - sfx - sx)
            h = min(h, c["srcFH"] - c["srcFY"] - sy)
    else:
        k = dfx + dx
        if k < 0:
            sx -= k; w += k; dx = -dfx
        k = c["dstFY"] + dy
        if k < 0:
            sy -= k; h += k; dy = -c["dstFY"]
    if w <= 0 or h <= 0 or (c["code"] & 30) == 20:
        return None
    return dfx + dx, c["dstFY"] + dy, sfx + sx, c["srcFY"] + sy, w, h


def expected(c, dst, src):
    r = clip(c)
    if r is None:
        return dst
    dbit, drow, sbit, srow, w, h = r
    stride = c["dstStride"]
    dbits = to_bits(dst, stride).copy()
    fn = (c["code"] >> 1) & 15
    if c["srcMode"] == 0 or (c["code"] & 30) in SOURCE_FREE:
        s = np.zeros((h, w), dtype=np.uint8)
    else:
        if c["srcStride"] == 0:
            sbits = to_bits(src, c["_srcRowStride"])
            s = np.repeat(sbits[0:1, sbit:sbit + w], h, axis=0)
        else:
            sbits = dbits if c["srcMode"] == 2 else to_bits(src, c["srcStride"])
            s = sbits[srow:srow + h, sbit:sbit + w].copy()
    d = dbits[drow:drow + h, dbit:dbit + w]
    dbits[drow:drow + h, dbit:dbit + w] = truth(fn, s, d)
    return from_bits(dbits)


def raster(rng, depth):
    frame = int(rng.choice([0, 32]))
    width = int(rng.integers(1, 120 if depth < 8 else 40))
    height = int(rng.integers(1, 7))
    fw, fh = width + 2 * frame, height + 2 * frame
    stride = ((fw * depth + 31) // 32) * 4 + 4 * int(rng.integers(0, 3))
    return dict(FW=fw, FH=fh, FX=frame, FY=frame, stride=stride, W=width, H=height)


def rect_in(rng, r, depth):
    """A rectangle inside the framed area, in image coordinates."""
    x0 = int(rng.integers(-r["FX"], r["FW"] - r["FX"]))
    y0 = int(rng.integers(-r["FY"], r["FH"] - r["FY"]))
    w = int(rng.integers(1, r["FW"] - r["FX"] - x0 + 1))
    h = int(rng.integers(1, r["FH"] - r["FY"] - y0 + 1))
    return x0, y0, w, h


def make_case(rng, depth, code):
    f = code & 30
    noclip = code & 1
    dr = raster(rng, depth)
    mode = 0 if f in SOURCE_FREE else int(rng.choice([1, 1, 2]))
    if f in SOURCE_FREE and rng.random() < 0.2:
        mode = 2  # a source-free code with the source in the same buffer
    stride0 = mode == 1 and rng.random() < 0.1
    sr = dr if mode == 2 else raster(rng, depth)
    if stride0:
        # one row in memory, read for every row of the framed height it claims
        sr = dict(sr, FH=dr["FH"], FY=0)
    c = dict(depth=depth, code=code, srcMode=mode, dstFW=dr["FW"], dstFH=dr["FH"],
             dstFX=dr["FX"], dstFY=dr["FY"], dstStride=dr["stride"])
    if mode:
        c.update(srcFW=sr["FW"], srcFH=sr["FH"], srcFX=sr["FX"], srcFY=sr["FY"],
                 srcStride=0 if stride0 else sr["stride"], srcDepth=depth)
    else:
        c.update(srcFW=0, srcFH=0, srcFX=0, srcFY=0, srcStride=0, srcDepth=0)
    if noclip:
        # in bounds of both framed areas, sometimes starting left of or above the frame
        dx, dy, w, h = rect_in(rng, dr, depth)
        if mode:
            sx, sy, sw, sh = rect_in(rng, sr, depth)
            w, h = min(w, sw), min(h, sh)
        else:
            sx = sy = 0
        if rng.random() < 0.25:
            k = dx + dr["FX"]
            extra = int(rng.integers(1, 12))
            dx, sx, w = -dr["FX"] - extra, sx - k - extra, w + k + extra
        if stride0:
            sy = 0
        c.update(dstX=dx, dstY=dy, w=w, h=h, srcX=sx if mode else 0, srcY=sy if mode else 0)
        if mode:
            # after the dispatcher's adjustment the source must lie inside its framed area
            r = clip(c)
            if r is not None:
                _, _, sbit, srow, wb, hb = r
                if sbit < 0 or sbit + wb > sr["FW"] * depth or srow < 0 or \
                        (not stride0 and srow + hb > sr["FH"]):
                    return None
    else:
        span = lambda n: int(rng.integers(-n // 2 - 8, n + 8))
        c.update(dstX=span(dr["FW"]) - dr["FX"], dstY=span(dr["FH"]) - dr["FY"],
                 w=int(rng.integers(-3, dr["FW"] + 10)), h=int(rng.integers(-1, dr["FH"] + 3)))
        if mode:
            c.update(srcX=span(sr["FW"]) - sr["FX"], srcY=span(sr["FH"]) - sr["FY"])
        else:
            c.update(srcX=0, srcY=0)
    if not mode:
        c.update(srcX=0, srcY=0)
    dbytes = rng.integers(0, 256, dr["stride"] * dr["FH"], dtype=np.uint8).tobytes()
    if mode == 1:
        rows = 1 if stride0 else sr["FH"]
        sbytes = rng.integers(0, 256, sr["stride"] * rows, dtype=np.uint8).tobytes()
    else:
        sbytes = b""
    if stride0:
        # the model reads the one source row with this stride
        c["_srcRowStride"] = sr["stride"]
    return c, dbytes, sbytes


FIELDS = ("dstFW", "dstFH", "dstFX", "dstFY", "dstX", "dstY", "w", "h", "depth", "dstStride",
          "code", "srcMode", "srcFW", "srcFH", "srcX", "srcY", "srcFX", "srcFY", "srcDepth",
          "srcStride")


def main():
    out, seed, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    rng = np.random.default_rng(seed)
    records = []
    for depth in DEPTHS:
        for code in range(32):
            made = 0
            while made < per:
                m = make_case(rng, depth, code)
                if m is None:
                    continue
                c, dbytes, sbytes = m
                exp = expected(c, dbytes, sbytes)
                records.append(struct.pack("<%di" % (len(FIELDS) + 2),
                                           *[c[k] for k in FIELDS], len(dbytes), len(sbytes)))
                records.append(dbytes + sbytes + exp)
                made += 1
    with open(out, "wb") as fh:
        fh.write(struct.pack("<ii", 0x524F5031, len(DEPTHS) * 32 * per))
        fh.write(b"".join(records))


if __name__ == "__main__":
    main()
