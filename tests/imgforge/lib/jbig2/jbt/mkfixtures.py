#!/usr/bin/python3
"""Writes the JBIG2 decoder fixtures: one-page segment streams in the embedded form (page
information, the region segments, end of page), each coded here without the library:
an MQ encoder and the context templates typed from ITU-T T.88 (Annex E, 6.2.5.3, 6.3.5.3,
6.6, 6.7, C.5), and MMR data cut from the strips of libtiff's Group 4 coder (pnmtotiff).

Each fixture goes to jb2fixtures/<name>.jb2, and a few (SEEDS) also go, as fuzz seeds,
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


def main():
    os.makedirs(out_dir, exist_ok=True)
    os.makedirs(seed_dir, exist_ok=True)
    for name, data in fixtures():
        with open(os.path.join(out_dir, name + ".jb2"), "wb") as f:
            f.write(data)
        if name in SEEDS:
            with open(os.path.join(seed_dir, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
