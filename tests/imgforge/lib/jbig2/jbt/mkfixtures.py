#!/usr/bin/python3
"""Writes the JBIG2 decoder fixtures: one-page segment streams in the embedded form (page
information, the region segments, end of page), each coded here without the library:
an MQ encoder and the context templates typed from ITU-T T.88 (Annex E, 6.2.5.3, 6.3.5.3,
6.6, 6.7, C.5), and MMR data cut from the strips of libtiff's Group 4 coder (pnmtotiff).

The symbol dictionary and text region pages (coded with the T.88 A.2 integer coder and
the Annex B tables as well) go to jb2fixtures/symbols/. Each fixture goes to
jb2fixtures/<name>.jb2, and a few (SEEDS) also go, as fuzz seeds,
to tests/fuzz/seeds/jbig2_segments/<name>. The test judges our decoding against
`jbig2dec -e -t pbm` of each file.

Run with Debian's Python (it has tifffile): /usr/bin/python3 mkfixtures.py"""
import os
import random
import struct
import subprocess
import tempfile

import tifffile

here = os.path.dirname(os.path.abspath(__file__))
out_dir = os.path.join(here, "jb2fixtures")
seed_dir = os.path.normpath(os.path.join(here, "..", "..", "..", "..", "fuzz", "seeds",
                                         "jbig2_segments"))

# ---- MQ encoder (T.88 Annex E.2) ----

# Table E.1: Qe, NMPS, NLPS, SWITCH.
QE = [
    (0x5601, 1, 1, 1), (0x3401, 2, 6, 0), (0x1801, 3, 9, 0), (0x0AC1, 4, 12, 0),
    (0x0521, 5, 29, 0), (0x0221, 38, 33, 0), (0x5601, 7, 6, 1), (0x5401, 8, 14, 0),
    (0x4801, 9, 14, 0), (0x3801, 10, 14, 0), (0x3001, 11, 17, 0), (0x2401, 12, 18, 0),
    (0x1C01, 13, 20, 0), (0x1601, 29, 21, 0), (0x5601, 15, 14, 1), (0x5401, 16, 14, 0),
    (0x5101, 17, 15, 0), (0x4801, 18, 16, 0), (0x3801, 19, 17, 0), (0x3401, 20, 18, 0),
    (0x3001, 21, 19, 0), (0x2801, 22, 19, 0), (0x2401, 23, 20, 0), (0x2201, 24, 21, 0),
    (0x1C01, 25, 22, 0), (0x1801, 26, 23, 0), (0x1601, 27, 24, 0), (0x1401, 28, 25, 0),
    (0x1201, 29, 26, 0), (0x1101, 30, 27, 0), (0x0AC1, 31, 28, 0), (0x09C1, 32, 29, 0),
    (0x08A1, 33, 30, 0), (0x0521, 34, 31, 0), (0x0441, 35, 32, 0), (0x02A1, 36, 33, 0),
    (0x0221, 37, 34, 0), (0x0141, 38, 35, 0), (0x0111, 39, 36, 0), (0x0085, 40, 37, 0),
    (0x0049, 41, 38, 0), (0x0025, 42, 39, 0), (0x0015, 43, 40, 0), (0x0009, 44, 41, 0),
    (0x0005, 45, 42, 0), (0x0001, 45, 43, 0),
]


class MQEncoder:
    def __init__(self):
        self.a = 0x8000
        self.c = 0
        self.ct = 12
        self.b = None  # the byte before the first is not part of the output
        self.out = bytearray()
        self.index = {}
        self.mps = {}

    def _byteout(self):
        def put(shift, mask, ct):
            if self.b is not None:
                self.out.append(self.b)
            self.b = (self.c >> shift) & 0xFF
            self.c &= mask
            self.ct = ct
        if self.b == 0xFF:
            put(20, 0xFFFFF, 7)
        elif self.c < 0x8000000:
            put(19, 0x7FFFF, 8)
        else:
            self.b = (self.b or 0) + 1
            if self.b == 0xFF:
                self.c &= 0x7FFFFFF
                put(20, 0xFFFFF, 7)
            else:
                put(19, 0x7FFFF, 8)

    def _renorm(self):
        while True:
            self.a = (self.a << 1) & 0xFFFF
            self.c = (self.c << 1) & 0xFFFFFFFF
            self.ct -= 1
            if self.ct == 0:
                self._byteout()
            if self.a & 0x8000:
                break

    def encode(self, cx, d):
        i = self.index.get(cx, 0)
        mps = self.mps.get(cx, 0)
        qe, nmps, nlps, switch = QE[i]
        self.a -= qe
        if d == mps:
            if self.a & 0x8000:
                self.c += qe
                return
            if self.a < qe:
                self.a = qe
            else:
                self.c += qe
            self.index[cx] = nmps
        else:
            if self.a < qe:
                self.c += qe
            else:
                self.a = qe
            if switch:
                self.mps[cx] = 1 - mps
            self.index[cx] = nlps
        self._renorm()

    def flush(self):
        temp = self.c + self.a
        self.c |= 0xFFFF
        if self.c >= temp:
            self.c -= 0x8000
        self.c <<= self.ct
        self._byteout()
        self.c <<= self.ct
        self._byteout()
        if self.b is not None:
            self.out.append(self.b)
        if self.b != 0xFF:
            self.out.append(0xFF)
        self.out.append(0xAC)
        return bytes(self.out)


# ---- Bitmaps: lists of rows of 0/1 ----

def px(img, x, y):
    if y < 0 or y >= len(img) or x < 0 or x >= len(img[0]):
        return 0
    return img[y][x]


def generic_context(img, x, y, tmpl, at):
    g = lambda dx, dy: px(img, x + dx, y + dy)
    a = lambda i: px(img, x + at[i][0], y + at[i][1])
    if tmpl == 0:
        bits = [g(-1, 0), g(-2, 0), g(-3, 0), g(-4, 0), a(0), g(2, -1), g(1, -1), g(0, -1),
                g(-1, -1), g(-2, -1), a(1), a(2), g(1, -2), g(0, -2), g(-1, -2), a(3)]
    elif tmpl == 1:
        bits = [g(-1, 0), g(-2, 0), g(-3, 0), a(0), g(2, -1), g(1, -1), g(0, -1), g(-1, -1),
                g(-2, -1), g(2, -2), g(1, -2), g(0, -2), g(-1, -2)]
    elif tmpl == 2:
        bits = [g(-1, 0), g(-2, 0), a(0), g(1, -1), g(0, -1), g(-1, -1), g(-2, -1), g(1, -2),
                g(0, -2), g(-1, -2)]
    else:
        bits = [g(-1, 0), g(-2, 0), g(-3, 0), g(-4, 0), a(0), g(1, -1), g(0, -1), g(-1, -1),
                g(-2, -1), g(-3, -1)]
    return sum(b << i for i, b in enumerate(bits))


SLTP = [0x9B25, 0x0795, 0x00E5, 0x0195]
NOMINAL_AT = {0: [(3, -1), (-3, -1), (2, -2), (-2, -2)], 1: [(3, -1)], 2: [(2, -1)], 3: [(2, -1)]}


def generic_encode(img, tmpl, at, tpgdon, enc=None, skip=None, prefix=0):
    """Codes img; contexts get the prefix so several planes can share one coder state."""
    own = enc is None
    enc = enc or MQEncoder()
    ltp = 0
    w = len(img[0])
    for y, row in enumerate(img):
        if tpgdon:
            typical = row == (img[y - 1] if y else [0] * w)
            enc.encode(prefix + SLTP[tmpl], int(typical != ltp))
            ltp = typical
            if ltp:
                continue
        for x in range(w):
            if skip and skip[y][x]:
                continue
            enc.encode(prefix + generic_context(img, x, y, tmpl, at), row[x])
    return enc.flush() if own else None


def refine_context(img, ref, x, y, dx, dy, tmpl, grat):
    g = lambda ix, iy: px(img, x + ix, y + iy)
    r = lambda ix, iy: px(ref, x - dx + ix, y - dy + iy)
    if tmpl == 0:
        bits = [g(-1, 0), g(1, -1), g(0, -1), px(img, x + grat[0][0], y + grat[0][1]),
                r(1, 1), r(0, 1), r(-1, 1), r(1, 0), r(0, 0), r(-1, 0), r(1, -1), r(0, -1),
                px(ref, x - dx + grat[1][0], y - dy + grat[1][1])]
    else:
        bits = [g(-1, 0), g(1, -1), g(0, -1), g(-1, -1), r(1, 1), r(0, 1), r(1, 0), r(0, 0),
                r(-1, 0), r(0, -1)]
    return sum(b << i for i, b in enumerate(bits))


REFINE_SLTP = [0x0100, 0x0040]


def refine_encode(img, ref, tmpl, grat, tpgron, dx=0, dy=0):
    enc = MQEncoder()
    ltp = 0
    w = len(img[0])

    def uniform(x, y):
        vals = {px(ref, x - dx + i, y - dy + j) for i in (-1, 0, 1) for j in (-1, 0, 1)}
        return vals.pop() if len(vals) == 1 else None

    for y, row in enumerate(img):
        if tpgron:
            typical = all(uniform(x, y) is None or uniform(x, y) == row[x] for x in range(w))
            enc.encode(REFINE_SLTP[tmpl], int(typical != ltp))
            ltp = typical
        for x in range(w):
            if ltp and uniform(x, y) is not None:
                continue
            enc.encode(refine_context(img, ref, x, y, dx, dy, tmpl, grat), row[x])
    return enc.flush()


# ---- MMR from libtiff ----

def pbm_bytes(img):
    h, w = len(img), len(img[0])
    stride = (w + 7) // 8
    data = bytearray()
    for row in img:
        b = bytearray(stride)
        for x, v in enumerate(row):
            if v:
                b[x // 8] |= 0x80 >> (x % 8)
        data += b
    return b"P4\n%d %d\n" % (w, h) + bytes(data)


def mmr(img):
    with tempfile.TemporaryDirectory() as tmp:
        pbm = os.path.join(tmp, "p.pbm")
        tif = os.path.join(tmp, "p.tif")
        with open(pbm, "wb") as f:
            f.write(pbm_bytes(img))
        with open(tif, "wb") as f:
            subprocess.run(["pnmtotiff", "-g4", "-rowsperstrip", "1000000", pbm], stdout=f,
                           check=True, stderr=subprocess.DEVNULL)
        with tifffile.TiffFile(tif) as t:
            p = t.pages[0]
            offsets, counts = p.dataoffsets, p.databytecounts
        with open(tif, "rb") as f:
            f.seek(offsets[0])
            return f.read(counts[0])


# ---- Segments (T.88 7.2) ----

def segment(number, stype, data, refs=(), page=1, length=None):
    out = struct.pack(">I", number)
    out += bytes([stype | (0x40 if page > 255 else 0)])
    assert len(refs) <= 4
    out += bytes([len(refs) << 5])
    for r in refs:
        out += bytes([r]) if number <= 256 else struct.pack(">H" if number <= 65536 else ">I", r)
    out += struct.pack(">I", page) if page > 255 else bytes([page])
    out += struct.pack(">I", len(data) if length is None else length)
    return out + data


def page_info(w, h, default_pixel=0):
    return struct.pack(">IIIIB", w, h, 0, 0, default_pixel << 2) + struct.pack(">H", 0)


def region_info(w, h, x=0, y=0, op=0):
    return struct.pack(">IIIIB", w, h, x, y, op)


def one_page(w, h, body):
    """Page information, the given segments (numbered from 1), end of page."""
    out = segment(0, 48, page_info(w, h))
    n = 1
    for stype, data, refs, *rest in body:
        out += segment(n, stype, data, refs, length=rest[0] if rest else None)
        n += 1
    return out + segment(n, 49, b"")


# ---- Test pages ----

def text_page(w, h, seed):
    """Strokes, blocks and repeated rows, so every template context and TPGDON's row
    copies occur."""
    rng = random.Random(seed)
    img = [[0] * w for _ in range(h)]
    for _ in range(w * h // 60):
        x, y = rng.randrange(w), rng.randrange(h)
        for i in range(rng.randrange(1, 9)):
            if x + i < w:
                img[y][x + i] = 1
    for y in range(h):
        if y % 9 in (4, 5):
            img[y] = list(img[y - 1]) if y % 9 == 5 else img[y]
    for y in range(h // 3, h // 3 + 4):
        img[y] = [0] * w
    return img


def perturb(img, seed, count):
    rng = random.Random(seed)
    out = [list(r) for r in img]
    for _ in range(count):
        y, x = rng.randrange(len(img)), rng.randrange(len(img[0]))
        out[y][x] ^= 1
    return out


def generic_data(img, tmpl, at, tpgdon, use_mmr=False):
    if use_mmr:
        return bytes([1]), mmr(img)
    flags = (tmpl << 1) | (tpgdon << 3)
    at_bytes = b"".join(struct.pack(">bb", x, y) for x, y in at)
    return bytes([flags]) + at_bytes, generic_encode(img, tmpl, at, tpgdon)


def generic_fixture(img, tmpl=0, at=None, tpgdon=0, use_mmr=False, x=0, y=0, op=0, page=None):
    at = at if at is not None else NOMINAL_AT[tmpl]
    head, coded = generic_data(img, tmpl, at, tpgdon, use_mmr)
    w, h = len(img[0]), len(img)
    pw, ph = page or (w, h)
    return one_page(pw, ph, [(38, region_info(w, h, x, y, op) + head + coded, ())])


def streamed_fixture(img, tmpl, use_mmr):
    w, h = len(img[0]), len(img)
    head, coded = generic_data(img, tmpl, NOMINAL_AT[tmpl], 0, use_mmr)
    data = region_info(w, 0xFFFFFFFF) + head + coded
    if use_mmr:
        data += b"\x00\x00"  # end sequence behind the strip's EOFB
    data += struct.pack(">I", h)
    return one_page(w, h, [(38, data, (), 0xFFFFFFFF)])


def refine_fixture(base, target, tmpl, grat, tpgron, intermediate):
    """jbig2dec refines only the page, so the judged form draws the base as an immediate
    region and refines the page; the intermediate form carries the same refinement data
    over an intermediate region, and its decoding must equal the judged page."""
    w, h = len(base[0]), len(base)
    head, coded = generic_data(base, 0, NOMINAL_AT[0], 0)
    flags = tmpl | (tpgron << 1)
    grat_bytes = b"".join(struct.pack(">bb", x, y) for x, y in grat) if tmpl == 0 else b""
    ref_data = region_info(w, h, op=4) + bytes([flags]) + grat_bytes
    ref_data += refine_encode(target, base, tmpl, grat, tpgron)
    base_data = region_info(w, h, op=4) + head + coded
    if intermediate:
        return one_page(w, h, [(36, base_data, ()), (42, ref_data, (1,))])
    return one_page(w, h, [(38, base_data, ()), (42, ref_data, ())])


def patterns_of(pw, ph, count):
    """count patterns of pw x ph with 0, 1, ... pixels set in reading order (a grey ramp)."""
    pats = []
    for i in range(count):
        k = i * pw * ph // max(count - 1, 1)
        p = [[0] * pw for _ in range(ph)]
        for j in range(k):
            p[j // pw][j % pw] = 1
        pats.append(p)
    return pats


def pattern_dict(pats, tmpl, use_mmr):
    pw, ph = len(pats[0][0]), len(pats[0])
    collective = [sum((p[y] for p in pats), []) for y in range(ph)]
    head = bytes([(tmpl << 1) | int(use_mmr), pw, ph]) + struct.pack(">I", len(pats) - 1)
    if use_mmr:
        return head + mmr(collective)
    at = [(-pw, 0), (-3, -1), (2, -2), (-2, -2)] if tmpl == 0 else [(-pw, 0)]
    return head + generic_encode(collective, tmpl, at, 0)


def cell_pos(hgx, hgy, hrx, hry, mg, ng):
    return (hgx + mg * hry + ng * hrx) >> 8, (hgy + mg * hrx - ng * hry) >> 8


def halftone_render(w, h, pats, grey, hgx, hgy, hrx, hry, combop, defpixel):
    """The region bitmap as T.88 6.6.5 draws it, for the pages jbig2dec cannot judge: it
    starts every halftone region from 0 whatever HDEFPIXEL says."""
    img = [[defpixel] * w for _ in range(h)]
    ops = [lambda a, b: a | b, lambda a, b: a & b, lambda a, b: a ^ b,
           lambda a, b: 1 - (a ^ b), lambda a, b: b]
    for mg, row in enumerate(grey):
        for ng, v in enumerate(row):
            x, y = cell_pos(hgx, hgy, hrx, hry, mg, ng)
            for j, prow in enumerate(pats[v]):
                for i, bit in enumerate(prow):
                    if 0 <= x + i < w and 0 <= y + j < h:
                        img[y + j][x + i] = ops[combop](img[y + j][x + i], bit)
    return img


def halftone_fixture(w, h, pw, ph, npats, grid, hgx, hgy, hrx, hry, tmpl=0, use_mmr=False,
                     skip=False, combop=0, defpixel=0, seed=1, reference=None):
    rng = random.Random(seed)
    pats = patterns_of(pw, ph, npats)
    hgw, hgh = grid
    grey = [[rng.randrange(npats) for _ in range(hgw)] for _ in range(hgh)]
    hbpp = max(1, (npats - 1).bit_length())
    skipmap = None
    if skip:
        skipmap = [[0] * hgw for _ in range(hgh)]
        for mg in range(hgh):
            for ng in range(hgw):
                x, y = cell_pos(hgx, hgy, hrx, hry, mg, ng)
                if x + pw <= 0 or x >= w or y + ph <= 0 or y >= h:
                    skipmap[mg][ng] = 1
                    grey[mg][ng] = 0
    flags = int(use_mmr) | (tmpl << 1) | (int(skip) << 3) | (combop << 4) | (defpixel << 7)
    data = region_info(w, h) + bytes([flags]) + struct.pack(">IIiiHH", hgw, hgh, hgx, hgy,
                                                             hrx, hry)
    # Gray-coded planes, most significant first (T.88 C.5).
    planes = []
    for j in range(hbpp - 1, -1, -1):
        planes.append([[((v >> j) ^ (v >> (j + 1))) & 1 for v in row] for row in grey])
    if use_mmr:
        data += b"".join(mmr(p) for p in planes)
    else:
        enc = MQEncoder()
        at = [(3, -1), (-3, -1), (2, -2), (-2, -2)] if tmpl == 0 else \
            [(3, -1)] if tmpl == 1 else [(2, -1)]
        for p in planes:
            generic_encode(p, tmpl, at, 0, enc=enc, skip=skipmap)
        data += enc.flush()
    if reference is not None:
        reference.append(pbm_bytes(halftone_render(w, h, pats, grey, hgx, hgy, hrx, hry, combop,
                                                   defpixel)))
    return one_page(w, h, [(16, pattern_dict(pats, 0, use_mmr), ()), (22, data, (1,))])


def tables_fixture(img):
    """A tables segment (T.88 B.2) holding Table B.2 of the standard beside a region."""
    # B.2: lines (PREFLEN, RANGELEN) from 0: (1,0) (2,0) (3,0) (4,3) (5,6); upper (6,32)
    # from 75; out-of-band 6. HTPS 3 bits, HTRS 6 bits.
    bits = ""
    for preflen, rangelen in ((1, 0), (2, 0), (3, 0), (4, 3), (5, 6)):
        bits += format(preflen, "03b") + format(rangelen, "06b")
    bits += format(0, "03b") + format(6, "03b") + format(6, "03b")
    bits += "0" * (-len(bits) % 8)
    body = bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))
    flags = 1 | ((3 - 1) << 1) | ((6 - 1) << 4)
    tdata = bytes([flags]) + struct.pack(">ii", 0, 75) + body
    head, coded = generic_data(img, 0, NOMINAL_AT[0], 0)
    w, h = len(img[0]), len(img)
    return one_page(w, h, [(53, tdata, ()), (38, region_info(w, h) + head + coded, ())])


# ---- Symbol dictionaries and text regions (T.88 6.4, 6.5, 7.4.2, 7.4.3) ----

def iaint(enc, name, v, oob=False):
    """T.88 A.2 into the contexts of decoder name."""
    prev = [1]

    def put(b):
        enc.encode((name, prev[0]), b)
        p = prev[0]
        prev[0] = (p << 1 | b) if p < 256 else (((p << 1 | b) & 511) | 256)

    def put_bits(value, n):
        for i in range(n - 1, -1, -1):
            put((value >> i) & 1)
    if oob:
        for b in (1, 0, 0, 0):
            put(b)
        return
    put(1 if v < 0 else 0)
    m = abs(v)
    for low, prefix, pbits, vbits in ((0, 0, 1, 2), (4, 2, 2, 4), (20, 6, 3, 6), (84, 14, 4, 8),
                                      (340, 30, 5, 12), (4436, 31, 5, 32)):
        if m < low + (1 << vbits) or vbits == 32:
            put_bits(prefix, pbits)
            put_bits(m - low, vbits)
            return


def iaid(enc, v, codelen, name="IAID"):
    prev = 1
    for i in range(codelen - 1, -1, -1):
        b = (v >> i) & 1
        enc.encode((name, prev), b)
        prev = prev << 1 | b


def ceil_log2(n):
    b = 0
    while (1 << b) < n:
        b += 1
    return b


# The standard tables as T.88 Annex B prints them: (PREFLEN, RANGELEN, RANGELOW) for the
# ordinary lines, then the lower-range, upper-range and out-of-band lines as flagged.
STD = {
    1: (0, 1, 0, [(1, 4, 0), (2, 8, 16), (3, 16, 272), (3, 32, 65808)]),
    2: (0, 1, 1, [(1, 0, 0), (2, 0, 1), (3, 0, 2), (4, 3, 3), (5, 6, 11), (6, 32, 75), (6, 0, 0)]),
    4: (0, 1, 0, [(1, 0, 1), (2, 0, 2), (3, 0, 3), (4, 3, 4), (5, 6, 12), (5, 32, 76)]),
    6: (1, 1, 0, [(5, 10, -2048), (4, 9, -1024), (4, 8, -512), (4, 7, -256), (5, 6, -128),
                  (5, 5, -64), (4, 5, -32), (2, 7, 0), (3, 7, 128), (3, 8, 256), (4, 9, 512),
                  (4, 10, 1024), (6, 32, -2049), (6, 32, 2048)]),
    8: (1, 1, 1, [(8, 3, -15), (9, 1, -7), (8, 1, -5), (9, 0, -3), (7, 0, -2), (4, 0, -1),
                  (2, 1, 0), (5, 0, 2), (6, 0, 3), (3, 4, 4), (6, 1, 20), (4, 4, 22), (4, 5, 38),
                  (5, 6, 70), (5, 7, 134), (6, 7, 262), (7, 8, 390), (6, 10, 646), (9, 32, -16),
                  (9, 32, 1670), (2, 0, 0)]),
    11: (0, 1, 0, [(1, 0, 1), (2, 1, 2), (4, 0, 4), (4, 1, 5), (5, 1, 7), (5, 2, 9), (6, 2, 13),
                   (7, 2, 17), (7, 3, 21), (7, 4, 29), (7, 5, 45), (7, 6, 77), (7, 32, 141)]),
    15: (1, 1, 0, [(7, 4, -24), (6, 2, -8), (5, 1, -4), (4, 0, -2), (3, 0, -1), (1, 0, 0),
                   (3, 0, 1), (4, 0, 2), (5, 1, 3), (6, 2, 5), (7, 4, 9), (7, 32, -25),
                   (7, 32, 25)]),
}


def canonical(lengths):
    """T.88 B.3: codes for the given prefix lengths in order (None for length 0)."""
    codes, first, code = [None] * len(lengths), 0, 0
    count = {}
    for n in lengths:
        count[n] = count.get(n, 0) + 1
    for cur in range(1, max(lengths + [1]) + 1):
        first = (first + (count.get(cur - 1, 0) if cur > 1 else 0)) << 1
        code = first
        for i, n in enumerate(lengths):
            if n == cur:
                codes[i] = code
                code += 1
    return codes


class Bits:
    def __init__(self):
        self.bits = []

    def put(self, v, n):
        self.bits += [(v >> i) & 1 for i in range(n - 1, -1, -1)]

    def align(self):
        self.bits += [0] * (-len(self.bits) % 8)

    def raw(self, data):
        self.align()
        for b in data:
            self.put(b, 8)

    def bytes(self):
        self.align()
        return bytes(int("".join(map(str, self.bits[i:i + 8])), 2) for i in range(0, len(self.bits), 8))


def huff(bits, table, v, oob=False):
    lower, upper, has_oob, lines = STD[table] if isinstance(table, int) else table
    codes = canonical([l[0] for l in lines])
    n_ord = len(lines) - lower - upper - has_oob
    if oob:
        i = len(lines) - 1
        bits.put(codes[i], lines[i][0])
        return
    for i in range(n_ord):
        pl, rl, low = lines[i]
        if low <= v < low + (1 << rl):
            bits.put(codes[i], pl)
            bits.put(v - low, rl)
            return
    if lower and v < lines[0][2]:
        i = n_ord
        bits.put(codes[i], lines[i][0])
        bits.put(lines[i][2] - v, 32)
        return
    i = n_ord + lower
    bits.put(codes[i], lines[i][0])
    bits.put(v - lines[i][2], 32)


def glyph(w, h, seed):
    rng = random.Random(seed)
    img = [[0] * w for _ in range(h)]
    for y in range(h):
        for x in range(w):
            if rng.random() < 0.45 or x in (0, w - 1) and y % 2:
                img[y][x] = 1
    return img


def glyphs(n, seed, hmin=5, hmax=9):
    rng = random.Random(seed)
    return [glyph(rng.randrange(3, 11), rng.randrange(hmin, hmax + 1), seed * 100 + i) for i in range(n)]


def height_classes(syms):
    """Indices grouped by height, classes in increasing height (T.88 6.5.5 orders them)."""
    order = sorted(range(len(syms)), key=lambda i: (len(syms[i]), len(syms[i][0])))
    classes = []
    for i in order:
        if classes and len(syms[classes[-1][0]]) == len(syms[i]):
            classes[-1].append(i)
        else:
            classes.append([i])
    return classes, order


def export_runs(total, exported):
    runs, flag, i = [], 0, 0
    while i < total:
        j = i
        while j < total and (j in exported) == bool(flag):
            j += 1
        runs.append(j - i)
        i, flag = j, 1 - flag
    return runs


def symbol_dict(syms, tmpl=0, at=None, huffman=False, use_mmr=False, ninputs=0, exported=None,
                retain=False, enc=None, ctx_used=False, refagg=None, custom_dw=False):
    """A symbol dictionary segment's data. refagg: for each new symbol, None or
    ("ref", id, rdx, rdy) or ("agg", [(id, x, y)]) built over inputs then new symbols.
    enc: the caller's MQ encoder (not flushed here); ctx_used sets the context-used flag.
    Returns (data, order):
    order maps new symbol positions to syms indices."""
    at = at if at is not None else NOMINAL_AT[tmpl]
    classes, order = height_classes(syms)
    total = ninputs + len(syms)
    exported = set(range(total)) if exported is None else set(exported)
    flags = int(huffman) | (int(refagg is not None) << 1)
    if huffman and custom_dw:
        flags |= 3 << 4
    if ctx_used:
        flags |= 1 << 8
    if retain:
        flags |= 1 << 9
    if not huffman:
        flags |= tmpl << 10
    head = struct.pack(">H", flags)
    if not huffman:
        head += b"".join(struct.pack(">bb", x, y) for x, y in at)
    if refagg is not None:
        head += struct.pack(">bbbb", -1, -1, -1, -1)  # SDRTEMPLATE 0 GRAT
    head += struct.pack(">II", len(exported), len(syms))
    own = enc is None
    enc = enc or MQEncoder()
    bits = Bits()
    codelen = ceil_log2(total)
    pos = {sym_index: ninputs + k for k, sym_index in enumerate(order)}
    prev_h = 0
    for cls in classes:
        h = len(syms[cls[0]])
        if huffman:
            huff(bits, 4, h - prev_h)
        else:
            iaint(enc, "IADH", h - prev_h)
        prev_h = h
        prev_w = 0
        for i in cls:
            w = len(syms[i][0])
            if huffman:
                huff(bits, DW_CUSTOM if custom_dw else 2, w - prev_w)
            else:
                iaint(enc, "IADW", w - prev_w)
            prev_w = w
            if refagg is not None:
                how = refagg[i]
                if how[0] == "ref":
                    _, rid, rdx, rdy = how
                    iaint(enc, "IAAI", 1)
                    iaid(enc, rid, codelen)
                    iaint(enc, "IARDX", rdx)
                    iaint(enc, "IARDY", rdy)
                    refine_into(enc, syms[i], REFS[rid], 0, [(-1, -1), (-1, -1)], rdx, rdy)
                else:
                    iaint(enc, "IAAI", len(how[1]))
                    aggregate_text(enc, how[1], codelen)
            elif not huffman:
                generic_encode(syms[i], tmpl, at, 0, enc=enc)
        if huffman:
            huff(bits, DW_CUSTOM if custom_dw else 2, 0, oob=True)
            cw = sum(len(syms[i][0]) for i in cls)
            coll = [sum((syms[i][y] for i in cls), []) for y in range(h)]
            if use_mmr:
                data = mmr(coll)
                huff(bits, 1, len(data))
                bits.raw(data)
            else:
                huff(bits, 1, 0)
                bits.align()
                for row in coll:
                    rb = bytearray((cw + 7) // 8)
                    for x, v in enumerate(row):
                        if v:
                            rb[x // 8] |= 0x80 >> (x % 8)
                    bits.raw(rb)
        else:
            iaint(enc, "IADW", 0, oob=True)
    for r in export_runs(total, exported):
        if huffman:
            huff(bits, 1, r)
        else:
            iaint(enc, "IAEX", r)
    if huffman:
        return head + bits.bytes(), order
    return head + (enc.flush() if own else b""), order


# A custom DW table: B.2 spelt out in a tables segment (its lines plus upper range and OOB).
DW_CUSTOM = STD[2]
REFS = []  # the symbol bitmaps by ID while a refined dictionary is coded


def refine_into(enc, img, ref, tmpl, grat, dx, dy):
    for y, row in enumerate(img):
        for x in range(len(row)):
            enc.encode(("GR", refine_context(img, ref, x, y, dx, dy, tmpl, grat)), row[x])


def aggregate_text(enc, instances, codelen):
    """One strip, instances (id, s) top-left at T = 0, no refinement."""
    iaint(enc, "IADT", 0)
    iaint(enc, "IADT", 0)
    cur = None
    for k, (sid, s) in enumerate(instances):
        w = len(REFS[sid][0])
        if k == 0:
            iaint(enc, "IAFS", s)
        else:
            iaint(enc, "IADS", s - cur)
        iaid(enc, sid, codelen)
        iaint(enc, "IARI", 0)
        cur = s + w - 1
    iaint(enc, "IADS", 0, oob=True)


def text_region(syms, w, h, corner=1, transposed=False, logstrips=0, combop=0, defpixel=0,
                dsoffset=0, huffman=False, refine=None, seed=1, x=0, y=0, op=0, rows=3, per_row=4):
    """A text region segment's data over the symbol IDs 0..len(syms)-1. refine: None, or
    the probability of refining an instance (arithmetic, GRTEMPLATE 0)."""
    rng = random.Random(seed)
    strips = 1 << logstrips
    n = len(syms)
    flags = int(huffman) | (int(refine is not None) << 1) | (logstrips << 2) | (corner << 4)
    flags |= (int(transposed) << 6) | (combop << 7) | (defpixel << 9) | ((dsoffset & 31) << 10)
    data = region_info(w, h, x, y, op) + struct.pack(">H", flags)
    if huffman:
        data += struct.pack(">H", 0)  # FS B.6, DS B.8, DT B.11, refinement B.14, RSIZE B.1
    if refine is not None:
        data += struct.pack(">bbbb", -1, -1, -1, -1)
    enc, bits = MQEncoder(), Bits()
    codelen = ceil_log2(n)
    ninst = rows * per_row
    data += struct.pack(">I", ninst)
    if huffman:
        L = max(codelen, 1)
        lens = [0] * 35
        lens[L] = 1
        for v in lens:
            bits.put(v, 4)
        for _ in range(n):
            bits.put(0, 1)  # run code L: its one-bit code 0
        bits.align()

    def integer(name, table, v, oob=False):
        if huffman:
            huff(bits, table, v, oob)
        else:
            iaint(enc, name, v, oob)
    bottom = corner in (0, 2)
    right = corner in (2, 3)
    # The edge S counts from, and the edge T counts from, of the reference corner.
    s_far = bottom if transposed else right
    t_far = right if transposed else bottom
    integer("IADT", 11, 1)  # B.11 has no 0: the first strip's DT adds one strip back
    firsts = 0
    for r in range(rows):
        want = (12 if t_far else 1) if r == 0 else 11
        dt = max(1, -(-want // strips)) + (1 if r == 0 else 0)
        integer("IADT", 11, dt)
        for k in range(per_row):
            sid = rng.randrange(n)
            if k == 0:
                dfs = rng.randrange(1, 6) if r == 0 else rng.randrange(-3, 4)
                if s_far and r == 0:
                    dfs += 12
                integer("IAFS", 6, dfs)
                firsts += dfs
            else:
                integer("IADS", 8, rng.randrange(0, 4) - dsoffset)
            if logstrips:
                curt = rng.randrange(strips)
                if huffman:
                    bits.put(curt, logstrips)
                else:
                    iaint(enc, "IAIT", curt)
            if huffman:
                bits.put(sid, max(codelen, 1))
            else:
                iaid(enc, sid, codelen)
            if refine is not None:
                ri = int(rng.random() < refine)
                iaint(enc, "IARI", ri)
                if ri:
                    sym = syms[sid]
                    rdw, rdh = rng.randrange(-1, 2), rng.randrange(-1, 2)
                    rdx, rdy = rng.randrange(-1, 2), rng.randrange(-1, 2)
                    for name, v in (("IARDW", rdw), ("IARDH", rdh), ("IARDX", rdx), ("IARDY", rdy)):
                        iaint(enc, name, v)
                    nw, nh = len(sym[0]) + rdw, len(sym) + rdh
                    target = perturb([[px(sym, i, j) for i in range(nw)] for j in range(nh)], sid + k, 3)
                    refine_into(enc, target, sym, 0, [(-1, -1), (-1, -1)], (rdw >> 1) + rdx,
                                (rdh >> 1) + rdy)
        integer("IADS", 8, 0, oob=True)
    if huffman:
        return data + bits.bytes()
    return data + enc.flush()


def segments(body, page=(64, 48), default_pixel=0, start=0, with_page=True):
    """Page information (unless with_page is false), the given segments numbered from
    start, end of page. Each entry: (type, data, refs)."""
    out = segment(start, 48, page_info(page[0], page[1], default_pixel)) if with_page else b""
    n = start + 1 if with_page else start
    for stype, data, refs in body:
        out += segment(n, stype, data, refs)
        n += 1
    return out + segment(n, 49, b"") if with_page else out


def table_segment(table):
    lower, upper, has_oob, lines = table
    n_ord = len(lines) - lower - upper - has_oob
    htps = max(l[0] for l in lines).bit_length()
    htrs = max(l[1] for l in lines[:n_ord]).bit_length() or 1
    low = lines[0][2]
    high = lines[n_ord - 1][2] + (1 << lines[n_ord - 1][1])
    bits = Bits()
    for pl, rl, _ in lines[:n_ord]:
        bits.put(pl, htps)
        bits.put(rl, htrs)
    bits.put(lines[n_ord][0] if lower else 0, htps)
    bits.put(lines[n_ord + lower][0] if upper else 0, htps)
    if has_oob:
        bits.put(lines[-1][0], htps)
    flags = has_oob | ((htps - 1) << 1) | ((htrs - 1) << 4)
    return bytes([flags]) + struct.pack(">ii", low, high) + bits.bytes()


def symbol_fixtures():
    syms = glyphs(7, 3)
    ordered = lambda order: [syms[i] for i in order]
    for tmpl in range(4):
        d, order = symbol_dict(syms, tmpl)
        for corner in range(4):
            for tr in (False, True):
                if tmpl and (corner or tr):
                    continue
                name = "text_t%d_c%d%s" % (tmpl, corner, "_tr" if tr else "")
                t = text_region(ordered(order), 64, 48, corner, tr, seed=corner * 2 + tr)
                yield name, segments([(0, d, ()), (6, t, (1,))])
    d, order = symbol_dict(syms)
    os_ = ordered(order)
    for ls in range(4):
        yield "text_strips%d" % ls, segments([(0, d, ()), (6, text_region(os_, 64, 48, 1, False, ls, seed=ls), (1,))])
    for op in range(1, 5):
        yield "text_combop%d" % op, segments([(0, d, ()), (6, text_region(os_, 64, 48, combop=op, seed=9), (1,)),
                                              (6, text_region(os_, 64, 48, combop=op, seed=10), (1,))])
    yield "text_defpixel1", segments([(0, d, ()), (6, text_region(os_, 50, 40, defpixel=1, combop=1, seed=4), (1,))])
    yield "text_dsoffset", segments([(0, d, ()), (6, text_region(os_, 64, 48, dsoffset=-3, seed=5), (1,))])
    yield "text_at_offset_xor", segments([(0, d, ()), (6, text_region(os_, 40, 30, seed=6, x=9, y=7, op=2), (1,)),
                                          (6, text_region(os_, 40, 30, seed=7, x=2, y=3, op=2), (1,))], page=(64, 48))
    yield "text_page_default1", segments([(0, d, ()), (6, text_region(os_, 64, 48, seed=8), (1,))], default_pixel=1)
    yield "text_refined", segments([(0, d, ()), (6, text_region(os_, 64, 48, refine=0.5, seed=11), (1,))])
    # Two text regions with an end of stripe between: ours shift the second by the stripe.
    t1 = text_region(os_, 64, 24, seed=12, rows=1)
    t2 = text_region(os_, 64, 24, seed=13, rows=1, y=23)
    yield "text_stripes", segments([(0, d, ()), (6, t1, (1,)), (50, struct.pack(">I", 23), ()), (6, t2, (1,))])
    # Huffman dictionaries: uncompressed and MMR collective bitmaps, a custom DW table.
    for mmr_on in (False, True):
        hd, horder = symbol_dict(syms, huffman=True, use_mmr=mmr_on)
        name = "huff_dict_mmr" if mmr_on else "huff_dict_plain"
        yield name, segments([(0, hd, ()), (6, text_region(ordered(horder), 64, 48, huffman=True, seed=14), (1,))])
    hd, horder = symbol_dict(syms, huffman=True, custom_dw=True)
    yield "huff_dict_custom", segments([(53, table_segment(DW_CUSTOM), ()), (0, hd, (1,)),
                                        (6, text_region(ordered(horder), 64, 48, huffman=True, seed=15, logstrips=2), (2,))])
    # Exports: only some symbols leave the dictionary; a second dictionary takes them as
    # inputs and adds its own.
    d1, o1 = symbol_dict(syms, exported=[1, 2, 4])
    more = glyphs(3, 8)
    d2, o2 = symbol_dict(more, ninputs=3, exported=[0, 2, 3, 4, 5])
    in1 = [ordered(o1)[i] for i in (1, 2, 4)]
    set2 = [in1[0], in1[2]] + [more[i] for i in o2]
    yield "text_two_dicts", segments([(0, d1, ()), (0, d2, (1,)), (6, text_region(set2, 64, 48, seed=16), (2,))])
    # Contexts retained by one dictionary and used by the next: the second coder starts
    # from the generic contexts the first ended with.
    enc1 = MQEncoder()
    a, oa = symbol_dict(syms[:4], retain=True, enc=enc1)
    kept = ({k: v for k, v in enc1.index.items() if isinstance(k, int)},
            {k: v for k, v in enc1.mps.items() if isinstance(k, int)})
    a += enc1.flush()
    enc2 = MQEncoder()
    enc2.index, enc2.mps = kept
    b_data, ob = symbol_dict(syms[4:], ninputs=4, exported=[4, 5, 6], enc=enc2, ctx_used=True)
    b_data += enc2.flush()
    set3 = [syms[:4][i] for i in oa] + [syms[4:][i] for i in ob]
    yield "text_reused_contexts", segments([(0, a, ()), (0, b_data, (1,)),
                                            (6, text_region(set3, 64, 48, seed=17), (1, 2))])
    fa, foa = symbol_dict(syms[:4])
    fb, fob = symbol_dict(syms[4:], ninputs=4, exported=[4, 5, 6])
    yield "text_fresh_contexts", segments([(0, fa, ()), (0, fb, (1,)),
                                           (6, text_region(set3, 64, 48, seed=17), (1, 2))])
    # Refinement and aggregation: new symbols refined from or built of the inputs.
    base = [syms[i] for i in order]
    REFS[:] = base + [None] * 3
    newsyms = [perturb(base[0], 1, 4), perturb(base[3], 2, 5),
               [[0] * 16 for _ in range(len(base[1]))]]
    agg = [(1, 0), (2, 8)]
    for sid, s in agg:
        for yy, row in enumerate(base[sid]):
            for xx, v in enumerate(row):
                if v and s + xx < 16 and yy < len(newsyms[2]):
                    newsyms[2][yy][s + xx] = 1
    how = {0: ("ref", 0, 0, 0), 1: ("ref", 3, 1, 0), 2: ("agg", agg)}
    cls, norder = height_classes(newsyms)
    REFS[len(base):] = [newsyms[i] for i in norder]
    rd, ro = symbol_dict(newsyms, ninputs=len(base), refagg=how)
    full = base + [newsyms[i] for i in ro]
    yield "refagg_dict", segments([(0, d, ()), (0, rd, (1,)), (6, text_region(full, 64, 48, seed=18), (2,))])
    # Globals with two dictionaries; the page refers to both.
    g = segments([(0, d1, ()), (0, d2, (0,))], with_page=False)
    page = segments([(6, text_region(set2, 64, 48, seed=19), (1,))], start=2)
    yield "globals_two_dicts", (g, page)


def fixtures():
    page = text_page(67, 41, 7)
    wide = text_page(140, 23, 11)
    yield "generic_mmr", generic_fixture(page, use_mmr=True)
    yield "generic_mmr_wide", generic_fixture(wide, use_mmr=True)
    for t in range(4):
        yield "generic_t%d" % t, generic_fixture(page, t)
        yield "generic_t%d_tpgdon" % t, generic_fixture(page, t, tpgdon=1)
    yield "generic_t0_moved_at", generic_fixture(page, 0, [(-1, 0), (5, -1), (-7, -3), (1, -2)])
    yield "generic_t1_moved_at", generic_fixture(page, 1, [(-5, -2)], tpgdon=1)
    yield "generic_t2_moved_at", generic_fixture(page, 2, [(4, -1)])
    yield "generic_t3_moved_at", generic_fixture(wide, 3, [(-2, 0)], tpgdon=1)
    yield "generic_offset_xor", generic_fixture(page, 0, x=5, y=3, op=2, page=(80, 50))
    yield "streamed_arith", streamed_fixture(page, 0, False)
    yield "streamed_mmr", streamed_fixture(page, 0, True)
    target = perturb(page, 3, 40)
    for inter in (False, True):
        tail = "_inter" if inter else ""
        yield "refine_t0" + tail, refine_fixture(page, target, 0, [(-1, -1), (-1, -1)], 0, inter)
        yield "refine_t0_tpgron" + tail, refine_fixture(page, target, 0, [(-2, -1), (1, 1)], 1,
                                                        inter)
        yield "refine_t1" + tail, refine_fixture(page, target, 1, [], 0, inter)
        yield "refine_t1_tpgron" + tail, refine_fixture(page, target, 1, [], 1, inter)
    yield "halftone_arith", halftone_fixture(64, 48, 4, 4, 16, (16, 12), 0, 0, 1024, 0)
    yield "halftone_mmr", halftone_fixture(64, 48, 4, 4, 16, (16, 12), 0, 0, 1024, 0,
                                           use_mmr=True)
    yield "halftone_t1", halftone_fixture(60, 40, 3, 2, 5, (20, 20), 0, 0, 768, 0, tmpl=1)
    yield "halftone_t2_grid", halftone_fixture(60, 50, 5, 5, 8, (14, 14), 1024, -512, 1000,
                                               300, tmpl=2)
    yield "halftone_t3_skip", halftone_fixture(50, 40, 6, 6, 4, (16, 16), -3000, -2000, 1280,
                                               200, tmpl=3, skip=True)
    for op in range(5):
        for defpixel in (0, 1):
            ref = [] if defpixel else None
            data = halftone_fixture(40, 30, 4, 3, 6, (11, 11), -500, -300, 1000, 120, combop=op,
                                    defpixel=defpixel, seed=op + 5, reference=ref)
            name = "halftone_op%d%s" % (op, "_def1" if defpixel else "")
            yield name, data
            if ref:
                # Judged by T.88's drawing instead of jbig2dec (see halftone_render).
                with open(os.path.join(out_dir, name + ".pbm"), "wb") as f:
                    f.write(ref[0])
    yield "tables", tables_fixture(page)


# The fuzz seeds: one of each kind of segment and coding, few enough that the replay of
# their cuts and flips stays short.
SEEDS = {"generic_mmr", "generic_t0_tpgdon", "generic_t1_moved_at", "generic_t2",
         "generic_t3_tpgdon", "generic_offset_xor", "streamed_arith", "streamed_mmr",
         "refine_t0_tpgron_inter", "refine_t1", "halftone_mmr", "halftone_t3_skip",
         "halftone_op3_def1", "tables"}


def huff_text(ninst_strips, corner=1, dsoffset=0, refs=(1,), nsyms=1):
    """A Huffman text region over nsyms symbols: strips of (DT, [S values as FS then
    IDS]), all with symbol 0."""
    flags = 1 | (corner << 4) | ((dsoffset & 31) << 10)
    n = sum(len(s) for _, s in ninst_strips)
    data = region_info(64, 64) + struct.pack(">HHI", flags, 0, n)
    bits = Bits()
    L = max(ceil_log2(nsyms), 1)
    lens = [0] * 35
    lens[L] = 1
    for v in lens:
        bits.put(v, 4)
    for _ in range(nsyms):
        bits.put(0, 1)
    bits.align()
    huff(bits, 11, 1)
    for dt, svals in ninst_strips:
        huff(bits, 11, dt)
        for k, v in enumerate(svals):
            huff(bits, 6 if k == 0 else 8, v)
            bits.put(0, L)
        huff(bits, 8, 0, oob=True)
    return data + bits.bytes()


def case_fixtures():
    """Small streams whose decoded records the test checks one by one."""
    three = [glyph(4, 5, 1), glyph(6, 5, 2), glyph(5, 7, 3)]
    d3, _ = symbol_dict(three, huffman=True, exported=[0, 1])
    yield "export_0_n", segments([(0, d3, ())], with_page=False)
    yield "class_w40", segments([(0, symbol_dict([glyph(40, 3, 4)], huffman=True)[0], ())],
                                with_page=False)
    one = symbol_dict([[[1] * 10 for _ in range(8)]], huffman=True)[0]
    yield "dict_10x8", segments([(0, one, ())], with_page=False)
    # FS 5 at STRIPT 20 (DT 1 then 21), then IDS 3 with SBDSOFFSET -1.
    yield "bottomleft", segments([(6, huff_text([(21, [5, 3])], corner=0, dsoffset=-1), (0,))],
                                 with_page=False, start=1)
    yield "twelve", segments([(6, huff_text([(2, [1] + [2] * 5), (10, [0] + [1] * 5)]), (0,))],
                             with_page=False, start=1)
    t = huff_text([(2, [1])])
    yield "stripe99", segments([(6, t, (0,)), (50, struct.pack(">I", 99), ()), (6, t, (0,))],
                               with_page=False, start=1)
    yield "stripe_none", segments([(6, t, (0,)), (6, t, (0,))], with_page=False, start=1)
    img = text_page(16, 8, 3)
    head, coded = generic_data(img, 0, NOMINAL_AT[0], 0)
    for stype in (36, 38):
        yield "generic_at_%d" % stype, segments(
            [(stype, region_info(16, 8, 100, 200, 2) + head + coded, ())], with_page=False, start=1)
    ref = region_info(16, 8, 100, 200, 2) + bytes([1]) + refine_encode(img, img, 1, [], 0)
    yield "refine_noplace", segments([(36, region_info(16, 8, 100, 200, 2) + head + coded, ()),
                                      (40, ref, (1,))], with_page=False, start=1)
    hd = symbol_dict(three, huffman=True, custom_dw=True)[0]
    yield "tables_dict", segments([(53, table_segment(DW_CUSTOM), ()), (0, hd, (0,))],
                                  with_page=False)
    yield "after_eop", segments([(6, t, (0,))], with_page=False, start=1) + \
        segment(2, 49, b"") + b"\x01\x02\x03 garbage after the end of the page"
    # Refused: a Huffman dictionary with SDHUFFDW 2; a text region naming page
    # information; contexts used with a tables segment last; counts beyond the data.
    bad = bytearray(d3)
    bad[1] |= 2 << 4
    yield "err_dw2", segments([(0, bytes(bad), ())], with_page=False)
    yield "err_refpage", segments([(6, t, (0,))], with_page=True)
    a, _ = symbol_dict(three[:1], retain=True)
    c, _ = symbol_dict(three[1:], ninputs=1, exported=[1, 2], ctx_used=True)
    yield "err_ctx_tables", segments([(0, a, ()), (53, table_segment(DW_CUSTOM), ()), (0, c, (0, 1))],
                                     with_page=False)
    big = bytearray(d3)
    big[6:10] = struct.pack(">I", 0x7FFFFFFF)
    yield "err_numnew", segments([(0, bytes(big), ())], with_page=False)
    inst = bytearray(text_region(three, 64, 48, seed=3))
    inst[19:23] = struct.pack(">I", 0x7FFFFFFF)
    yield "err_numinst", segments([(0, symbol_dict(three)[0], ()), (6, bytes(inst), (0,))],
                                  with_page=False)


# The decode target's seeds: its input is a 4-byte big-endian globals length, the
# globals, then the page.
DECODE_SEEDS = {"text_t0_c0_tr", "text_strips3", "text_combop3", "text_refined",
                "huff_dict_plain", "huff_dict_mmr", "huff_dict_custom", "text_reused_contexts",
                "refagg_dict", "globals_two_dicts", "text_stripes", "generic_mmr",
                "refine_t0_tpgron_inter", "halftone_t3_skip"}
decode_seed_dir = os.path.join(os.path.dirname(seed_dir), "jbig2_decode")
symbol_dir = os.path.join(out_dir, "symbols")


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def main():
    for d in (out_dir, seed_dir, decode_seed_dir, symbol_dir):
        os.makedirs(d, exist_ok=True)
    for name, data in fixtures():
        write(os.path.join(out_dir, name + ".jb2"), data)
        if name in SEEDS:
            write(os.path.join(seed_dir, name), data)
        if name in DECODE_SEEDS:
            write(os.path.join(decode_seed_dir, name), struct.pack(">I", 0) + data)
    # The symbol pages have no region the segment test draws: they live apart, a
    # globals stream beside its page as <name>.jb2g.
    for name, data in symbol_fixtures():
        globals_data = b""
        if isinstance(data, tuple):
            globals_data, data = data
            write(os.path.join(symbol_dir, name + ".jb2g"), globals_data)
        write(os.path.join(symbol_dir, name + ".jb2"), data)
        if name in DECODE_SEEDS:
            write(os.path.join(decode_seed_dir, name),
                  struct.pack(">I", len(globals_data)) + globals_data + data)
    case_dir = os.path.join(symbol_dir, "cases")
    os.makedirs(case_dir, exist_ok=True)
    for name, data in case_fixtures():
        write(os.path.join(case_dir, name + ".jb2"), data)


if __name__ == "__main__":
    main()
