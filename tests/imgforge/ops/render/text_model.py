#!/usr/bin/env python3
"""Model of text's coverage raster over python3-freetype: the same FreeType calls, passes,
borders, placement and merge by maximum as the operation's description gives.

Usage: text_model.py CASEFILE   (writes the cases, each with what the operation must make)

Each case gives "string" (a block, UTF-8) and the operation's arguments as fields: "font"
(a path; absent: DejaVu Sans, the built-in face), "fontindex", "res", "ares", "fontsize",
"fontasize" (decimal texts), one of "box", "abox", "fit", "afit", "height", "theight", the
flags "crop" and "kerning", "border" and "fborder" (a decimal text). The model adds
"out_width", "out_height", "out_baseline" and "out", the coverage rows.
"""
import math
import os
import sys

import freetype as ft

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402

DEJAVU = "/usr/share/fonts/truetype/dejavu/"
SANS = DEJAVU + "DejaVuSans.ttf"
BIG = 1000000


def tdiv(a, b):
    return int(a / b) if (a < 0) != (b < 0) else a // b


class Measure:
    def __init__(self, face, codes, kern):
        self.box = [BIG, BIG, -BIG, -BIG]
        self.glyphs = []
        pen, prev, prev_code = 0, 0, 0
        for code in codes:
            gi = face.get_char_index(code)
            if kern and prev and gi:
                # python3-freetype's get_kerning takes the characters, not their glyphs.
                pen += face.get_kerning(prev_code, code, ft.FT_KERNING_DEFAULT).x
            face.load_glyph(gi, 0)
            cb = face.glyph.get_glyph().get_cbox(0)
            self.glyphs.append((pen, gi, cb.xMin, cb.yMin, cb.xMax, cb.yMax))
            b = self.box
            b[0], b[1] = min(b[0], pen + cb.xMin), min(b[1], cb.yMin)
            b[2], b[3] = max(b[2], pen + cb.xMax), max(b[3], cb.yMax)
            pen += face.glyph.advance.x
            prev, prev_code = gi, code
        self.tw, self.th = self.box[2] - self.box[0], self.box[3] - self.box[1]


def render(c, text):
    face = ft.Face(c["font"] if "font" in c else SANS, int(c["fontindex"]) if "fontindex" in c else 0)
    codes = [ord(ch) for ch in text.decode("utf-8")]
    n = len(text)
    kern = "kerning" in c and face.has_kerning
    res = c.numbers("ares") if "ares" in c else [int(c["res"])] * 2 if "res" in c else [100, 100]
    P = Q = float(c["fontsize"]) if "fontsize" in c else 12.0
    if "fontasize" in c:
        P, Q = (float(v) for v in c["fontasize"].split(","))
    mode = next((m for m in ("box", "abox", "fit", "afit", "height", "theight") if m in c), "plain")
    f = float(c["fborder"]) if "fborder" in c else 0.0
    D = int(c["border"]) if "border" in c else 2
    W = H = 0
    if mode in ("box", "abox", "fit", "afit"):
        W, H = c.numbers(mode)
    elif mode in ("height", "theight"):
        H = int(c[mode])
    if mode in ("box", "abox", "height", "theight"):
        res = [72, 72]
    if f:
        D = {"box": math.trunc(W / n * f / (2 * f / n + 1)), "abox": math.trunc(H * f / (2 * f + 1)),
             "height": math.trunc(H * f / (2 * f + 1)), "theight": math.trunc(H * f),
             "fit": 0, "afit": 0, "plain": D}[mode]
    L = R = T = B = D
    if mode in ("box", "abox"):
        P, Q = max(1, tdiv(W - 2 * D, n)), max(1, H - 2 * D)
        if mode == "box":
            P = Q = min(P, Q)
    elif mode == "height":
        P = Q = max(1, H - 2 * D)
    elif mode == "theight":
        P = Q = max(1, H)
    for p in range(1 if mode == "plain" else 6):
        face.set_char_size(int(P * 64), int(Q * 64), res[0], res[1])
        m = Measure(face, codes, kern)
        if f and (mode not in ("fit", "afit") or p > 0):
            L = R = T = B = math.trunc((m.th >> 6) * f)
        if mode == "plain":
            break
        tw, th = m.tw / 64, m.th / 64
        w, h = (m.tw >> 6) + L + R, (m.th >> 6) + T + B
        if mode in ("box", "abox"):
            if w == W and h == H:
                break
            P, Q = max(1, P * (W / (tw + L + R))), max(1, Q * (H / (th + T + B)))
            if mode == "box":
                P = Q = min(P, Q)
        elif mode in ("fit", "afit"):
            if w <= W and h <= H:
                if f and p == 0:
                    continue
                break
            sx = W / (tw + L + R) if w > W else 1.0
            sy = H / (th + T + B) if h > H else 1.0
            if mode == "fit":
                s = min(sx, sy)
                P, Q = max(1, P * s), max(1, Q * s)
            else:
                if w > W:
                    P = max(1, P * sx)
                if h > H:
                    Q = max(1, Q * sy)
        elif mode == "height":
            if h == H:
                break
            P = Q = max(1, P * (H / (th + T + B)))
        else:
            if (m.box[3] >> 6) == H or m.box[3] <= 0:
                break
            P = Q = max(1, P * (H / (m.box[3] / 64)))
    ftw, fth = m.tw >> 6, m.th >> 6
    if mode in ("box", "abox", "fit", "afit"):
        if "crop" not in c or ftw + L + R >= W + 2 * (L + R):
            L = tdiv(W - ftw, 2)
            R = W - ftw - L
        if "crop" not in c or fth + T + B >= H + 2 * (T + B):
            B = tdiv(H - fth, 2)
            T = H - fth - B
    elif mode == "height":
        B = tdiv(H - fth, 2)
        T = H - fth - B
    xmin, ymin, xmax, ymax = m.box
    width, height = ((xmax - xmin) >> 6) + L + R, ((ymax - ymin) >> 6) + T + B
    raster = bytearray(width * height)
    for (x, gi, *_) in m.glyphs:
        face.load_glyph(gi, 4)
        g = face.glyph
        bm = g.bitmap
        left = ((x + 64 * L - xmin) >> 6) + g.bitmap_left
        top = ((64 * T + ymax) >> 6) - g.bitmap_top
        buf = bm.buffer
        for r in range(bm.rows):
            y = top + r
            if not 0 <= y < height:
                continue
            for col in range(bm.width):
                xx = left + col
                if 0 <= xx < width:
                    v = buf[r * bm.pitch + col]
                    if v > raster[y * width + xx]:
                        raster[y * width + xx] = v
    return width, height, height - T + (ymin >> 6), bytes(raster)


def case(name, string, **fields):
    return opcases.Case(name=name, data={"string": string.encode("utf-8")}, **fields)


SERIF = DEJAVU + "DejaVuSerif.ttf"
MONO = DEJAVU + "DejaVuSansMono.ttf"
CASES = [
    case("plain", "Hello, world"),
    case("plain 24 points at 300 dpi", "Quick", fontsize="24", res=300),
    case("resolution 72", "Quick", res=72),
    case("aresolution 100 200", "Quick", ares=[100, 200]),
    case("fontasize 10 20", "Wide", fontasize="10,20"),
    case("box 200 50", "Hi there", box=[200, 50]),
    case("box 200 50 cropped", "Hi there", box=[200, 50], crop=1),
    case("box with fborder 0.1", "Labels", box=[200, 50], fborder="0.1"),
    case("abox 300 40", "Stretched", abox=[300, 40]),
    case("abox with fborder 0.1", "Stretched", abox=[300, 40], fborder="0.1"),
    case("fit keeps a small text", "ok", fit=[200, 100]),
    case("fit shrinks a long text", "A rather long line of text", fit=[120, 30]),
    case("fit with fborder 0.1", "A rather long line", fit=[120, 30], fborder="0.1"),
    case("afit shrinks each side", "A rather long line of text", afit=[120, 30]),
    case("afit cropped", "A rather long line of text", afit=[120, 30], crop=1),
    case("height 40", "Height", height=40),
    case("height 40 with fborder 0.1", "Height", height=40, fborder="0.1"),
    case("theight 20", "Text", theight=20),
    case("theight 20 with fborder 0.1", "Text", theight=20, fborder="0.1"),
    case("fborder 0 is no fborder", "Border", fborder="0"),
    case("fborder 0.1", "Border", fontsize="40", fborder="0.1"),
    case("border 0", "Border", border=0),
    case("border 7", "Border", border=7),
    case("kerning with DejaVu Sans", "AVAWAY To", fontsize="40", kerning=1),
    case("no kerning with DejaVu Sans", "AVAWAY To", fontsize="40"),
    case("kerning with Sans Mono (no kern table)", "AVAWAY To", font=MONO, fontsize="40", kerning=1),
    case("non-ASCII text", "Grüße, ÆØÅ €", fontsize="20"),
    case("box over non-ASCII bytes", "Grüße", box=[200, 50]),
    case("a code point without a glyph", "a\U0001F600b", fontsize="20"),
    case("DejaVu Serif", "Serif text", font=SERIF, fontsize="18"),
    case("the package's DejaVu Sans file", "Hello, world", font=SANS),
    case("a glyph past the raster: p and quotes", "\"jpg\"", fontsize="30", border=0),
]


def main():
    path = sys.argv[1]
    for c in CASES:
        c["out_width"], c["out_height"], c["out_baseline"], c.data["out"] = render(c, c.data["string"])
    opcases.write(path, CASES)


if __name__ == "__main__":
    main()
