#!/usr/bin/env python3
"""Model of floyd, written from the description of its tables and kernels rather than from
its code: the rounding rnd, the level, code and share tables, the three distribution kinds
with their guard entries, the edge kernel's reset positions, phantom levels, the symmetric
variant (S6, S12, A5, B1, C3, R7, the quantiser Q) and the encoded colour index. Values and
errors that pass a table's range are held to it.

Usage: floyd_model.py CASEFILE

Each case gives depth, parts (image), mask, width, lines, interleave ("pixel" or
"scanline") and the arguments (levels, weights, norm, edge, flags deworm, nophantom,
symmetric, encode; each may be absent); "in" holds the lines as the engine lays them out
(no alignment), "out" what floyd must make of them. A case with "images" = 2 holds two
images of that size one after the other.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def rnd(a):
    return int(a + 0.5)  # int() truncates toward zero


def tdiv(a, b):
    """Integer division truncating toward zero."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def clamp(v, lo, hi):
    return lo if v < lo else hi if v > hi else v


def near_one(k):
    return 0.999999 < k < 1.000001


class Floyd:
    def __init__(self, depth, seps, width, height, levels, weights=None, norm=None, edge=None, deworm=False,
                 nophantom=False, symmetric=False, encode=False, grey=False, rgb=False):
        self.depth, self.seps, self.width, self.height = depth, seps, width, height
        self.top = 255 if depth == 8 else 65535
        self.encode = encode
        self.edge_given = edge is not None and not encode
        self.symmetric = symmetric and not encode
        self.phantom = (not nophantom) and self.edge_given
        if weights is not None:
            w, self.kind = list(weights), 2
        elif deworm:
            w, self.kind = [8, 0, 4, 2, 1, 1], 1
        else:
            w, self.kind = [7, 1, 5, 3, 0, 0], 0
        n = norm if norm else 0.0
        if n == 0.0:
            n = w[5] + w[4] + w[3] + w[2] + w[1] + w[0]
        inv = 1.0 / n
        self.w = [x * inv for x in w]
        self.k = edge if self.edge_given else 1.0
        if levels:
            self.levels = [max(levels[min(s, len(levels) - 1)], 2) for s in range(seps)]
        elif encode and rgb and seps == 3:
            self.levels = [7, 9, 4]
        elif encode and grey and seps == 1:
            self.levels = [252]
        else:
            self.levels = [2] * seps
        if encode:
            self.build_encode()
        elif depth == 8:
            self.build8()
        else:
            self.build16()
        if self.symmetric:
            self.build_symmetric()

    # ---- tables --------------------------------------------------------------------------
    def quantiser(self, count, lo, hi, spacing, offset):
        step = float(self.top) / float(count - 1)
        inv = 1.0 / step
        code, level = {}, {}
        for v in range(lo, hi + 1):
            held = clamp(v, 0, self.top)
            lv = rnd(step * rnd(held * inv))
            code[v] = lv
            if spacing and v < 0:
                level[v] = rnd(float(spacing) * float(tdiv(v - offset, spacing)))
            elif spacing and v > self.top:
                level[v] = spacing * tdiv(v - self.top + offset, spacing) + self.top
            else:
                level[v] = lv
        return code, level

    def build8(self):
        ph = self.phantom and self.edge_given
        self.r = rnd(abs(self.k - 1.0) * 256.0) + 128
        w = self.w
        self.shares = {}
        for e in range(-self.r, self.r):
            s0 = rnd(e * (1.0 - w[0] - w[1] - w[2] - w[3] - w[4]))
            s1, s2, s3, s4 = rnd(e * w[4]), rnd(e * w[3]), rnd(e * w[2]), rnd(e * w[1])
            self.shares[e] = (s0, s1, s2, s3, s4, e - s0 - s1 - s2 - s3 - s4)
        self.m = [rnd(i * self.k) for i in range(512)]
        margin = 512 if ph else 0
        self.lo, self.hi = -128 - margin, 383 + margin
        self.tables = [self.quantiser(L, self.lo, self.hi, 32 if ph else 0, 8) for L in self.levels]

    def build16(self):
        ph = self.phantom and self.edge_given
        self.m = [rnd(i * self.k) for i in range(131072 if ph else 65536)]
        margin = 131072 if ph else 0
        self.lo, self.hi = -32768 - margin, 98303 + margin
        self.tables = [self.quantiser(L, self.lo, self.hi, 8192 if ph else 0, 2048) for L in self.levels]

    def build_encode(self):
        self.mult = [1] * self.seps
        for s in range(self.seps - 2, -1, -1):
            self.mult[s] = self.mult[s + 1] * self.levels[s + 1]
        w = self.w
        self.eshares = {}
        for e in range(-127, 129):
            a, b, c = rnd(e * w[3]), rnd(e * w[2]), rnd(e * w[1])
            self.eshares[e] = (a, b, c, e - a - b - c)
        self.etables = []
        for s, L in enumerate(self.levels):
            step = 255.0 / float(L - 1)
            inv = 1.0 / step
            code, err = {}, {}
            for v in range(-128, 384):
                held = clamp(v, 0, 255)
                index = rnd(held * inv)
                code[v] = (index * self.mult[s]) & 0xff
                err[v] = clamp(v - rnd(step * index), -127, 128)
            self.etables.append((code, err))

    def build_symmetric(self):
        eight = self.depth == 8
        self.n = 1024 if eight else 262144
        self.h = 512 if eight else 131072
        self.sq = []
        for L in self.levels:
            step = max(1, tdiv(self.top, L - 1))
            half = tdiv(step, 2)
            S, D, P = (32, 8, 512) if eight else (8192, 2048, 131072)
            wide = S + S * tdiv(P - S, S)
            lo, hi = (-wide, self.top + wide) if self.phantom else (0, self.top)

            def q(i, step=step, half=half, S=S, D=D):
                if i < 0:
                    return S * tdiv(i - D, S)
                if i > self.top:
                    return S * tdiv(D + i - self.top, S) + self.top
                return step * tdiv(i + half, step)
            self.sq.append((q, lo, hi))

    # ---- kernels -------------------------------------------------------------------------
    def start_image(self):
        self.lines_produced = 0
        self.rows = [[0] * (self.width + 5) for _ in range(self.seps)]
        self.erows = [[0] * (self.width + 2) for _ in range(self.seps)]
        w2 = self.width + 2
        self.sym = [dict(fold=[0] * w2, fnew=[0] * w2, err=[0] * w2) for _ in range(self.seps)]

    def distribute(self, row, x, sh, carry):
        b = x + 4  # pixel 0 at entry 4
        if self.kind == 0:
            row[b - 1] += sh[2]
            row[b] += sh[3]
            t = row[b + 1]
            row[b + 1] = sh[4]
        elif self.kind == 1:
            row[b - 3] += sh[0]
            row[b - 2] += sh[1]
            row[b - 1] += sh[2]
            t = row[b + 1]
            row[b] = sh[3]
        else:
            row[b - 3] += sh[0]
            row[b - 2] += sh[1]
            row[b - 1] += sh[2]
            row[b] += sh[3]
            t = row[b + 1]
            row[b + 1] = sh[4]
        return sh[5] + t

    def computed(self, e):
        w = self.w
        return (rnd(e * w[5]), rnd(e * w[4]), rnd(e * w[3]), rnd(e * w[2]), rnd(e * w[1]), rnd(e * w[0]))

    def plain(self, s, c):
        code, level = self.tables[s]
        row = self.rows[s]
        out = [0] * self.width
        carry = row[4]
        row[4] = 0
        for x in range(self.width):
            v = clamp(c[x] + carry, self.lo, self.hi)
            out[x] = code[v]
            if self.depth == 8:
                sh = self.shares[clamp(v - level[v], -self.r, self.r - 1)]
            else:
                sh = self.computed(v - code[v])
            carry = self.distribute(row, x, sh, carry)
        return out

    def edge8(self, s, c):
        code, level = self.tables[s]
        row, m, r = self.rows[s], self.m, self.r
        lo, hi = (self.lo, self.hi) if self.phantom else (0, 255)
        out = [0] * self.width
        row[4] = 0
        e = c[0] - m[c[0]]
        tail = 1 if self.kind == 0 else 3
        for x in range(self.width):
            if self.lines_produced == 0 or self.width - x <= tail:
                e = c[x] - m[c[x]]
            f = clamp(m[c[x]] + e, lo, hi)
            out[x] = code[f] & 0xff
            err = clamp(c[x] + e - level[f], -r, r - 1)
            e = self.distribute(row, x, self.shares[err], e)
        return out

    def edge16(self, s, c):
        code, level = self.tables[s]
        row, m = self.rows[s], self.m
        lo, hi = (self.lo, self.hi) if self.phantom else (0, 65535)
        out = [0] * self.width
        carry = row[4]
        row[4] = 0
        for x in range(self.width):
            f = clamp(m[c[x]] + carry, lo, hi)
            out[x] = code[f] & 0xffff
            total = clamp(c[x] + carry, self.lo, self.hi)
            carry = self.distribute(row, x, self.computed(total - level[f]), carry)
        return out

    def line(self, seps):
        """One input line (a list of per-separation sample lists) to its output."""
        if self.encode:
            return self.encode_line(seps)
        out = []
        for s in range(self.seps):
            c = seps[s]
            if self.edge_given and self.phantom:
                out.append(self.edge8(s, c) if self.depth == 8 else self.edge16(s, c))
            elif self.edge_given and not near_one(self.k):
                out.append(self.edge8(s, c) if self.depth == 8 else self.edge16(s, c))
            else:
                out.append(self.plain(s, c))
        self.lines_produced += 1
        return out

    def encode_line(self, seps):
        index = [0] * self.width
        for s in range(self.seps):
            code, err = self.etables[s]
            row = self.erows[s]  # pixel 0 at entry 1
            carry, br = row[1], 0
            row[1] = 0
            for x in range(self.width):
                v = clamp(seps[s][x] + carry, -128, 383)
                index[x] = (index[x] + code[v]) & 0xff
                sh = self.eshares[err[v]]
                row[x] += sh[0]
                t = row[x + 2]
                row[x + 1] = br + sh[1]
                carry = sh[3] + t
                br = sh[2]
        self.lines_produced += 1
        return [index]

    def symmetric_image(self, lines):
        """Every output line of one image through the symmetric kernel."""
        outs = []
        H = len(lines)

        def bordered(c):
            return [c[0]] + list(c) + [c[-1]]
        s6 = lambda v: (v + 3) // 6  # noqa: E731
        s12 = lambda v: (v + 6) // 12  # noqa: E731
        k1 = self.k - 1.0
        for y in range(H):
            line_out = []
            for s in range(self.seps):
                P = bordered(lines[max(y - 1, 0)][s])
                C = bordered(lines[y][s])
                X = bordered(lines[min(y + 1, H - 1)][s])
                st = self.sym[s]
                st["fold"], st["fnew"] = st["fnew"], st["fold"]
                F, Fn, Er = st["fold"], st["fnew"], st["err"]
                q, qlo, qhi = self.sq[s]
                a = b = 0
                o = [0] * self.width
                for kk in range(self.width):
                    i = kk + 1
                    a += Er[i]
                    t = tdiv(7 * Fn[i - 1] + 3 * F[i + 1] + 5 * F[i] + F[i - 1] + 8, 16)
                    d = t + C[i] - s12(P[i - 1] + P[i + 1] + X[i - 1] + X[i + 1]) - s6(C[i - 1] + C[i + 1] + P[i] + X[i])
                    d = clamp(d, -(1 << 28), 1 << 28)
                    Fn[i] = d
                    if -self.h <= d <= self.h:
                        f = int(k1 * d) + a + C[i]
                    else:
                        f = int(k1 * float(d) + float(a) + float(C[i]))
                    if not self.phantom:
                        qq = q(clamp(f, 0, self.top))  # the top level, not the maximum, past the top
                        o[kk] = qq
                    else:
                        qq = q(clamp(f, qlo, qhi))
                        o[kk] = clamp(qq, 0, self.top)
                    e = a + C[i] - qq
                    if -self.n <= e <= self.n:
                        A5 = tdiv(5 * e + 8, 16) if e >= 0 else tdiv(5 * e - 8, 16)
                        B1 = tdiv(e + 8, 16) if e >= 0 else tdiv(e - 8, 16)
                        C3 = tdiv(3 * e + 8, 16) if e >= 0 else tdiv(3 * e - 8, 16)
                        a = e - B1 - A5 - C3
                        Er[i - 1] += C3
                        Er[i] = A5 + b
                        b = B1
                    else:
                        g = 8 if e > 0 else -8
                        hh, ll, nn = tdiv(3 * e + g, 16), tdiv(5 * e + g, 16), tdiv(e + g, 16)
                        Er[i - 1] += hh
                        Er[i] = ll + b
                        b = nn
                        a = e - hh - nn - ll
                Er[0] = 0
                line_out.append(o)
            outs.append(line_out)
        return outs

    def image(self, lines):
        self.start_image()
        if self.symmetric:
            return self.symmetric_image(lines)
        return [self.line(l) for l in lines]


# ---- layout ----------------------------------------------------------------------------
def pack(line_seps, rest, depth, pixel):
    """A line from its image separations and its other parts (lists of samples)."""
    parts = list(line_seps) + list(rest)
    dt = np.uint8 if depth == 8 else np.dtype("<u2")
    arr = np.array(parts, dtype=np.int64)
    if pixel:
        return arr.T.astype(dt).tobytes()
    return b"".join(np.array(p, dtype=np.int64).astype(dt).tobytes() for p in parts)


def make(name, rng, depth, width, lines, parts=1, mask=0, interleave="scanline", images=1, kind="noise",
         photometry="gray", **args):
    c = opcases.Case(name=name, depth=depth, parts=parts, mask=mask, width=width, lines=lines,
                     interleave=interleave, images=images, photometry=photometry, **args)
    top = (1 << depth) - 1
    pixel = interleave == "pixel"
    model = Floyd(depth, parts, width, lines, args.get("levels"), weights=args.get("weights"), norm=args.get("norm"),
                  edge=args.get("edge"), deworm="deworm" in args, nophantom="nophantom" in args,
                  symmetric="symmetric" in args, encode="encode" in args, grey=photometry == "gray",
                  rgb=photometry == "rgb")
    ins, outs = [], []
    for _ in range(images):
        if kind == "ramp":
            img = [[[(x * top) // max(width - 1, 1) for x in range(width)] for _ in range(parts)] for _ in range(lines)]
        elif kind == "smooth":
            base = rng.integers(0, top + 1, (parts, 1, 1))
            yy, xx = np.mgrid[0:lines, 0:width]
            vals = (base + (xx * 7 + yy * 13) * (top // 255)) % (top + 1)
            img = [[list(map(int, vals[p, y])) for p in range(parts)] for y in range(lines)]
        elif kind == "extreme":
            img = [[list(map(int, rng.choice([0, top], width))) for _ in range(parts)] for _ in range(lines)]
        else:
            img = [[list(map(int, rng.integers(0, top + 1, width))) for _ in range(parts)] for _ in range(lines)]
        masks = [[list(map(int, rng.integers(0, top + 1, width))) for _ in range(mask)] for _ in range(lines)]
        out = model.image(img)
        for y in range(lines):
            ins.append(pack(img[y], masks[y], depth, pixel))
            outs.append(pack(out[y], masks[y], depth if not model.encode else 8, pixel))
    c.data["in"] = b"".join(ins)
    c.data["out"] = b"".join(outs)
    return c


def cases():
    rng = np.random.default_rng(23109)
    fs = dict()
    return [
        make("default 2 levels", rng, 8, 37, 9, **fs),
        make("default on a ramp", rng, 8, 64, 5, kind="ramp"),
        make("256 levels", rng, 8, 23, 4, levels=[256]),
        make("4 levels three separations", rng, 8, 19, 8, parts=3, levels=[4], photometry="rgb"),
        make("levels per separation", rng, 8, 19, 8, parts=3, levels=[2, 5, 0], photometry="rgb"),
        make("deworm", rng, 8, 31, 9, deworm=1),
        make("weights given", rng, 8, 31, 9, weights=[4.0, 2.0, 3.0, 1.0, 0.5, 0.5]),
        make("weights and norm", rng, 8, 31, 9, weights=[4.0, 2.0, 3.0, 1.0, 0.5, 0.5], norm=10.0),
        make("norm below the sum", rng, 8, 31, 9, norm=12.0, kind="extreme"),
        make("edge 0.5", rng, 8, 29, 9, edge=0.5, nophantom=1),
        make("edge 1 plain", rng, 8, 29, 9, edge=1.0, nophantom=1),
        make("edge 2", rng, 8, 29, 9, edge=2.0, nophantom=1, levels=[3]),
        make("edge 2 deworm", rng, 8, 29, 9, edge=2.0, nophantom=1, deworm=1),
        make("edge 1.5 phantom", rng, 8, 29, 9, edge=1.5),
        make("edge 1 phantom", rng, 8, 29, 9, edge=1.0),
        make("edge 0.5 phantom given weights", rng, 8, 29, 9, edge=0.5, weights=[5.0, 1.0, 4.0, 2.0, 1.0, 1.0]),
        make("symmetric", rng, 8, 27, 11, symmetric=1, kind="smooth"),
        make("symmetric edge 2 phantom", rng, 8, 27, 11, symmetric=1, edge=2.0, kind="smooth"),
        make("symmetric edge 1.5 no phantom 3 levels", rng, 8, 27, 11, symmetric=1, edge=1.5, nophantom=1, levels=[3]),
        make("symmetric one line", rng, 8, 27, 1, symmetric=1, edge=2.0),
        make("symmetric two separations own levels", rng, 8, 17, 7, parts=2, symmetric=1, edge=1.5, levels=[2, 4]),
        make("symmetric two images", rng, 8, 13, 6, symmetric=1, edge=2.0, images=2),
        make("two images plain", rng, 8, 13, 6, images=2),
        make("pixel interleave with a mask", rng, 8, 21, 7, parts=3, mask=1, interleave="pixel", levels=[3],
             photometry="rgb"),
        make("scanline with a mask", rng, 8, 21, 7, parts=1, mask=1, edge=1.5),
        make("pixel symmetric with a mask", rng, 8, 21, 7, parts=3, mask=1, interleave="pixel", symmetric=1,
             edge=2.0, photometry="rgb"),
        make("16 bits default", rng, 16, 23, 7, kind="smooth"),
        make("16 bits 5 levels deworm", rng, 16, 23, 7, levels=[5], deworm=1),
        make("16 bits weights and norm", rng, 16, 23, 7, weights=[4.0, 2.0, 3.0, 1.0, 0.5, 0.5], norm=10.0),
        make("16 bits edge 0.5", rng, 16, 23, 7, edge=0.5, nophantom=1),
        make("16 bits edge 2 phantom", rng, 16, 23, 7, edge=2.0),
        make("16 bits symmetric edge 1.5", rng, 16, 23, 7, symmetric=1, edge=1.5, kind="smooth"),
        make("16 bits symmetric without edge", rng, 16, 23, 7, symmetric=1, kind="smooth"),
        make("16 bits pixel with a mask", rng, 16, 11, 5, parts=3, mask=1, interleave="pixel", edge=2.0,
             photometry="rgb"),
        make("encoded rgb", rng, 8, 25, 9, parts=3, encode=1, photometry="rgb"),
        make("encoded grey", rng, 8, 25, 9, encode=1),
        make("encoded levels 4 8 4", rng, 8, 25, 9, parts=3, encode=1, levels=[4, 8, 4], photometry="rgb"),
        make("encoded pixel with a mask", rng, 8, 25, 9, parts=3, mask=1, interleave="pixel", encode=1,
             photometry="rgb"),
        make("encoded scanline with a mask", rng, 8, 25, 9, parts=3, mask=1, encode=1, photometry="rgb"),
        make("encoded extremes", rng, 8, 25, 9, parts=2, encode=1, levels=[16, 16], kind="extreme",
             photometry="other"),
        make("encoded five separations", rng, 8, 25, 9, parts=5, encode=1, levels=[2, 3], photometry="other"),
        # The 16-bit default weights find codes and right shares in spans of values: levels
        # and sign changes of the error fall at and beside span edges.
        make("16 bits default 5 300 700 levels", rng, 16, 33, 9, parts=3, levels=[5, 300, 700], photometry="rgb"),
        make("16 bits default 9 levels on a ramp", rng, 16, 257, 3, levels=[9], kind="ramp"),
        make("16 bits default extremes", rng, 16, 31, 9, kind="extreme"),
        # Edge factors whose multiplier outgrows the share tables: the symmetric kernel checks
        # every error against them.
        make("symmetric edge 4 extremes", rng, 8, 27, 11, symmetric=1, edge=4.0, kind="extreme"),
        make("symmetric edge 3 no phantom", rng, 8, 27, 11, symmetric=1, edge=3.0, nophantom=1, levels=[3]),
        # Within the share tables, but with pairs that reach little past the quantiser's ends:
        # the bounded 8-bit kernel's pixels off its two lookups.
        make("symmetric edge 2.5 no phantom extremes", rng, 8, 27, 11, symmetric=1, edge=2.5, nophantom=1,
             kind="extreme"),
        # The 8-bit edge kernel past the first line: weights other than the default keep their
        # shares below in the loop; a share table too wide for the kernel's 16-bit rows of
        # shares sent right takes the unbounded form, with either weights.
        make("edge 1.5 phantom norm 20", rng, 8, 29, 9, edge=1.5, norm=20.0),
        make("edge 150 extremes", rng, 8, 29, 9, edge=150.0, kind="extreme"),
        make("edge 200 no phantom norm 20", rng, 8, 29, 9, edge=200.0, nophantom=1, norm=20.0, levels=[3]),
    ]


def main():
    opcases.write(sys.argv[1], cases())


if __name__ == "__main__":
    main()
