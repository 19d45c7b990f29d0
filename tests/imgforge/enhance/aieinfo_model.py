#!/usr/bin/python3
"""A NumPy model of the automatic enhancement analysis: edge, exposure, colour balance and
saturation and the composed curves, written from the behaviour the operation promises.

aieinfo_model.py CASES OUT
Each case (tests/support/opcases.py) gives a page's "width", "height", "channels" and
"mask" (1 when a mask sample follows the channels), its pixel-interleaved bytes in block
"in", "config" (a "key: value" file, or "-") and "disable" (comma-separated analysis
names, or "-"). The model adds the 64 + 12N byte record (host order) as block "out" and
the exact log text as block "log"."""
import math
import struct
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests" / "support"))
import opcases  # noqa: E402

SHARP = [3.75]
for i in range(1, 221):
    SHARP.append(SHARP[-1] - (0.012 if (i - 1) % 2 == 0 else 0.013))
SHARP += [1.0] * 35
BANNER = "/****************************************/\n"


def config(path):
    keys = {}
    if path != "-":
        for line in open(path, encoding="ascii"):
            if ":" in line:
                k, v = line.split(":", 1)
                keys[k.strip().lower()] = v.strip()
    return keys


def c_int(tok):
    s = tok.lstrip(" \t")
    j = 0
    if j < len(s) and s[j] in "+-":
        j += 1
    k = j
    while k < len(s) and s[k].isdigit():
        k += 1
    return int(s[:k]) if k > j else None


def c_real(tok):
    s = tok.lstrip(" \t")
    for end in range(len(s), 0, -1):
        try:
            v = float(s[:end])
            return v if math.isfinite(v) else None
        except ValueError:
            continue
    return None


class Params:
    def __init__(self, keys):
        self.keys = keys

    def has(self, k):
        return k in self.keys

    def integer(self, k, d, lo, hi):
        v = d
        if k in self.keys:
            r = c_int(self.keys[k])
            v = d if r is None else r
        return max(lo, min(hi, v))

    def real(self, k, d):
        v = d
        if k in self.keys:
            r = c_real(self.keys[k])
            v = d if r is None else r
        return v

    def word(self, k, d):
        if k not in self.keys:
            return d
        parts = self.keys[k].split()
        return parts[0] if parts else ""

    def array(self, k, defs, scan):
        out = list(defs)
        if k in self.keys:
            prev = defs[0]
            for n, tok in enumerate(self.keys[k].replace("\t", " ").split()[: len(defs)]):
                v = scan(tok)
                v = prev if v is None else v
                out[n] = v
                prev = v
        return out


def edge_index(grey, mask):
    h, w = grey.shape
    if h < 2 or w < 3:
        return 0
    g = grey.astype(np.int32)
    p = g[:-1, 1:-1]
    best = 0
    pairs = [(g[1:, 1:-1], (1, 1)), (g[1:, 2:], (1, 2)), (g[:-1, 2:], (0, 2)), (g[1:, :-2], (1, 0))]
    for q, (dy, dx) in pairs:
        d = np.abs(p - q)
        if mask is not None:
            mp = mask[:-1, 1:-1] == 255
            mq = mask[dy:h - 1 + dy, dx:w - 2 + dx] == 255
            d = np.where(mp & mq, d, 0)
        best = max(best, int(d.max()))
    return best


def main():
    cases = opcases.read(sys.argv[1])
    for case in cases:
        case.data["out"], case.data["log"] = analyse(case)
    opcases.write(sys.argv[2], cases)


def analyse(case):
    w, h, ch, has_mask = case.number("width"), case.number("height"), case.number("channels"), case.number("mask") == 1
    cfg, disable = case["config"], case["disable"]
    raw = np.frombuffer(case.data["in"], dtype=np.uint8).reshape(h, w, ch + (1 if has_mask else 0))
    mask = raw[:, :, ch] if has_mask else None
    p = Params(config(cfg))
    off = set()
    words = [("edge", "edge"), ("sharp", "edge"), ("sharpness", "edge"), ("exposure", "exposure"),
             ("colorbalance", "colorbalance"), ("saturation", "saturation"), ("contrast", "contrast"),
             ("localcontrast", "localcontrast"), ("lce", "localcontrast")]
    for name in disable.split(",") if disable != "-" else []:
        off.add(next(t for w, t in words if w.startswith(name.lower())))
    log = []
    L = log.append
    if cfg != "-":
        L("Using config file %s\n" % cfg)
        L("Reading config data\n")
    n = p.integer("table_size", 256, 0, 2147483647)

    if ch == 3:
        rgb = raw[:, :, :3].astype(np.int64)
        grey = np.minimum(255, np.trunc(0.252939 * rgb[:, :, 0] + 0.684458 * rgb[:, :, 1]
                                        + 0.062603 * rgb[:, :, 2])).astype(np.int64)
    else:
        grey = raw[:, :, 0].astype(np.int64)
    counted = np.ones((h, w), bool) if mask is None else mask == 255

    # Edge.
    factor = 1.0
    L(BANNER)
    L("/* Edge Analysis Disabled               */\n" if "edge" in off else "/* Edge Analysis                        */\n")
    L(BANNER)
    symmetry = "symmetric" if p.word("sharp_mode", "asymmetric").lower() == "symmetric" else "asymmetric"
    phantom = "phantom" if p.integer("sharp_phantom", 1, 0, 1) == 1 else "normal"
    if "edge" not in off:
        idx = edge_index(grey, mask)
        L("Edge factor index = %d\n" % idx)
        lut = p.integer("sharp_lut_offset", 0, 0, 2147483647)
        if lut:
            L("Offsetting index by %d\n" % lut)
            idx = max(0, min(255, idx + lut))
        mn, mx = p.integer("sharp_min_define", 100, 0, 255), p.integer("sharp_max_define", 255, 0, 255)
        factor = SHARP[idx + 1] if idx < mn else SHARP[idx - 1] if idx > mx else SHARP[idx]
        L("Edge factor = %.4f\n" % factor)
        mult, offs = p.real("sharp_multiplier", 1.0), p.real("sharp_offset", 0.0)
        if mult != 1.0:
            L("Multiplying edge factor by %.4f\n" % mult)
            factor *= mult
        if offs != 0.0:
            L("Adding offset %.4f to edge factor\n" % offs)
            factor += offs
        lo, hi = p.real("sharp_min_edge", 1.0), p.real("sharp_max_edge", 3.0)
        if factor < lo:
            L("edge_factor too low, setting to %.4f\n" % lo)
            factor = lo
        elif factor > hi:
            L("Edge factor too high, setting to %.4f\n" % hi)
            factor = hi

    # Exposure.
    curve = list(range(n))
    status90 = status100 = 0
    g90 = g100 = 1.0
    L(BANNER)
    L("/* Exposure Analysis Disabled           */\n" if "exposure" in off else "/* Exposure Analysis                    */\n")
    L(BANNER)
    if "exposure" not in off:
        hist = np.bincount(grey[counted], minlength=256)
        total = int(hist.sum())
        l90 = h90 = l100 = h100 = 0
        if total:
            up, down = np.cumsum(hist), np.cumsum(hist[::-1])
            l100 = int(np.argmax(up > 0))
            h100 = 255 - int(np.argmax(down > 0))
            l90 = int(np.argmax(up > 0.05 * total))
            h90 = 255 - int(np.argmax(down > 0.05 * total))
        L("%3d%% - low %3d, high %3d, range %3d\n" % (100, l100, h100, h100 - l100 + 1))
        L("%3d%% - low %3d, high %3d, range %3d\n" % (90, l90, h90, h90 - l90 + 1))
        mirror = False

        def judge(lo, hi, target):
            nonlocal mirror
            tl, th = target
            if lo <= tl and hi >= th:
                L("Image is fine\n")
                return 1.0, 0
            if lo > tl and hi >= th:
                L("Image is too light\n")
                return math.log(tl / 255.0) / math.log(lo / 255.0), 2
            if lo <= tl and hi < th:
                L("Image is too dark\n")
                mirror = True
                return math.log((255.0 - th) / 255.0) / math.log((255.0 - hi) / 255.0), 1
            L("Image is bad\n")
            return -1.0, 666

        g90, status90 = judge(l90, h90, p.array("gamma_range_90", [25, 230], c_int))
        g100, status100 = judge(l100, h100, p.array("gamma_range_100", [25, 230], c_int))
        if status100 == 666:
            g100 = 1.0
        if l100 == h100 or l90 == h90:
            L("No image seen\n")
            g90 = g100 = 1.0
            status90 = status100 = -1
        L("Gamma90 = %.4f, Gamma100 = %.4f\n" % (g90, g100))
        lim90, lim100 = p.array("gamma_90", [0.5, 2.0], c_real), p.array("gamma_100", [0.5, 2.0], c_real)
        g100 = min(max(g100, lim100[0]), lim100[1])
        if g90 > lim90[1]:
            g90 = lim90[1]
        if g90 < 0:
            g90 = g100
        if g90 < lim90[0]:
            g90 = lim90[0]
        cr = p.array("gamma_confidence_range", [0.5, 0.5], c_real)
        c90 = p.array("gamma_confidence_90", [0.5] * 3, c_real)
        c100 = p.array("gamma_confidence_100", [0.5] * 3, c_real)
        d = abs(g100 - g90)
        k = 0 if d <= cr[0] else 1 if d <= cr[1] else 2
        s = c90[k] + c100[k]
        g = (c100[k] / s) * g100 + (c90[k] / s) * g90
        L("Suggested Gamma = %.4f\n" % g)
        gm = p.real("gamma_multiplier", 1.0)
        if gm != 1.0:
            g *= gm
            L("Multiplying gamma value by %.4f\n" % gm)
        if p.has("exposure"):
            e = p.array("exposure", [0.0, 5.0], c_real)
            g, mirror = e[1], e[0] != 0.0
            L("Overriding exposure setting, new gamma = %f\n" % g)
        if g != 1.0:
            top = n - 1
            scale = top / top ** g
            curve = [min(top, max(0, math.trunc(scale * float(i) ** g))) for i in range(n)]
            if mirror:
                curve = [top - curve[top - j] for j in range(n)]

    # Colour balance and saturation.
    sat_on, cb_on = "saturation" not in off, "colorbalance" not in off
    saturation = 0.0
    cb = None
    found, woff, boff, wat, bat = 0, 0.0, 0.0, (0, 0), (0, 0)
    L(BANNER)
    L("/* Saturation Analysis                  */\n" if sat_on else "/* Saturation Analysis Disabled         */\n")
    L("/* Colorbalance Analysis                */\n" if cb_on else "/* Colorbalance Analysis Disabled       */\n")
    L(BANNER)
    cc = p.integer("colorbalance_color_check", 128, 0, 2147483647)
    gc = p.integer("colorbalance_gray_check", 64, 0, 2147483647)
    sw = p.array("saturate_white", [255] * 3, c_int)
    sb = p.array("saturate_black", [0] * 3, c_int)
    if (sat_on or cb_on) and ch == 1:
        L("Image photometry is grayLinear, skipping analysis\n")
        L("Checking white and black points.\n")
        found = min(gc, len(np.unique(grey[counted]))) if cb_on else 0
        if cb_on:
            sw0, sb0, wc, bc = p.array("saturate_white", [255] * 3, c_int)[0], \
                p.array("saturate_black", [0] * 3, c_int)[0], 0, 255
            for (y, x) in np.argwhere(counted).tolist():
                v = int(grey[y, x])
                if v < sw0 and v > wc:
                    wc, wat = v, (x, y)
                if v > sb0 and v < bc:
                    bc, bat = v, (x, y)
        L("Number of gray levels found are greater than or equal to %d\n" % gc if found >= gc
          else "Gray levels Found: %d\n" % found)
    elif sat_on or cb_on:
        px = rgb[counted]
        keys = px[:, 0] * 65536 + px[:, 1] * 256 + px[:, 2]
        found = min(cc, len(np.unique(keys)))
        ratio = 0.0
        if sat_on and len(px):
            mx, mn = px.max(axis=1), px.min(axis=1)
            sel = (mx > 100) & (mx < 200)
            if sel.any():
                ratio = float(((mx[sel] - mn[sel]) / mx[sel]).max())
        white, black, wc, bc, wfound = [255] * 3, [0] * 3, 0, 255, False
        if cb_on:
            for (r, gg, b), (y, x) in zip(px.tolist(), np.argwhere(counted).tolist()):
                if r < sw[0] and gg < sw[1] and b < sw[2] and min(r, gg, b) > wc:
                    wc, white, wfound, wat = min(r, gg, b), [r, gg, b], True, (x, y)
                if r > sb[0] and gg > sb[1] and b > sb[2] and max(r, gg, b) < bc:
                    bc, black, bat = max(r, gg, b), [r, gg, b], (x, y)
        L("Number of colors found are greater than or equal to %d\n" % cc if found >= cc
          else "Colors Found: %d\n" % found)
        if cb_on:
            sums = [int(px[:, c].sum()) for c in range(3)]
            count = len(px)
            ident = list(range(n))
            if count == 0 or 0 in sums or not wfound:
                cb = [ident] * 3
                L("Skipping colorbalance...\n")
            else:
                logs = [float(np.log(px[:, c][px[:, c] > 0].astype(np.float64)).sum()) for c in range(3)]
                L("Averages:  " + "".join("%d " % (s // count) for s in sums) + "\n")
                L("Logarithm Averages:  " + "".join("%.3f " % (v / count) for v in logs) + "\n")
                goff = max(sums) / min(sums) - 1
                woff = max(white) / min(white) - 1
                boff = (255 - min(black)) / (255 - max(black)) - 1
                ya = [sums[2] / sums[0], sums[2] / sums[1], 1.0]
                yw = [max(white) / white[c] for c in range(3)]
                L("Ya:  %.4f %.4f %.4f\n" % tuple(ya))
                L("Yw:  %.4f %.4f %.4f\n" % tuple(yw))
                L("Black Point:  " + "".join("%d " % v for v in black) + "\n")
                L("White Point:  " + "".join("%d " % v for v in white) + "\n")
                L("Black Point Off:  %.4f\n" % boff)
                L("White Point Off:  %.4f\n" % woff)
                L("Gray Balance Off:  %.4f\n" % goff)
                mgo = p.real("colorbalance_max_gray_off", 0.5)
                mwo = p.real("colorbalance_max_white_off", 0.5)
                mbo = p.real("colorbalance_max_black_off", 0.5)

                def moved(pt, o, mo, mult):
                    if 0 <= o <= mo:
                        y = 0.252939 * pt[0] + 0.684458 * pt[1] + 0.062603 * pt[2]
                        v = mult * o
                        return [max(0, min(255, math.trunc((1 - v) * y + v * c + 0.5))) for c in pt]
                    return list(pt)

                nb = moved(black, boff, mbo, p.real("colorbalance_black_off_mult", 2.0))
                nw = moved(white, woff, mwo, p.real("colorbalance_white_off_mult", 2.0))
                if boff <= mbo:
                    L("Changing black point to %d %d %d\n" % tuple(nb))
                if woff <= goff or mwo == -1:
                    s = n / 256.0
                    tb = [math.trunc(v * s) for v in black]
                    tw = [math.trunc(v * s) for v in white]
                    if woff <= mwo and all(tb[c] <= tw[c] for c in range(3)):
                        L("Changing white point to %d %d %d\n" % tuple(nw))
                        cb = [knots([(0, 0), (tb[c], math.trunc(nb[c] * s)), (tw[c], math.trunc(nw[c] * s)),
                                     (n - 1, n - 1)]) for c in range(3)]
                        L("Applying colorbalance...\n")
                    else:
                        cb = [ident] * 3
                        if any(tw[c] < tb[c] for c in range(3)):
                            L("White Point & Black Point conflict\n")
                        L("Skipping colorbalance...\n")
                if goff < woff or mgo == -1 or mwo == 0:
                    if goff <= mgo or mgo == -1:
                        if cb is None:
                            cb = [ident] * 3
                        L("Applying graybalance...\n")
                        r = yw if p.word("colorbalance_mode", "Ya").lower() == "yw" else ya
                        cb = [[math.trunc(min(n - 1, r[c] * e)) for e in cb[c]] for c in range(3)]
                    else:
                        L("Gray balance off %f is too high, max is % f.  " % (goff, mgo))
                        L("Skipping graybalance...\n")
                if cb is None:
                    cb = [ident] * 3
        if sat_on:
            if ratio <= 0:
                L("Saturation Ratio:  0.0, changing to 1.0\n")
                ratio = 1.0
            else:
                L("Saturation Ratio:  %.4f\n" % ratio)
            f = max(1.0, 1 - ratio + p.real("saturate_point", 0.8))
            sm, so = p.real("saturate_multiplier", 1.0), p.real("saturate_offset", 0.0)
            if sm != 1.0:
                L("Multipliying Saturation by %.4f\n" % sm)
                f *= sm
            if so != 0:
                L("Adding Offset %.4f to saturation\n" % so)
                f += so
            lo, hi = p.real("saturate_min", 0.0), p.real("saturate_max", 2.0)
            if f < lo:
                L("Saturation too low, setting to %.4f\n" % lo)
                f = lo
            elif f > hi:
                L("Saturation too high, setting to %.4f\n" % hi)
                f = hi
            L("Saturation = %.4f\n" % f)
            light = status90 == 2 and status100 == 2
            dark = status90 == 1 and status100 == 1
            if f != 1.0 and (light or dark) and 2 * g100 < g90:
                f = max(1.0, f - f / 10)
                L(("Image too light, setting saturation = %.4f\n" if light
                   else "Image too dark, setting saturation = %.4f\n") % f)
            if p.has("saturation"):
                f = p.real("saturation", 1.0)
                L("Overriding saturation setting, new saturation = %.4f\n" % f)
            saturation = f

    # Contrast.
    ct_on = "contrast" not in off
    if not ct_on:
        off.add("localcontrast")
    lce_on = p.word("localcontrast_enabled", "true").lower() == "true"
    if lce_on and "localcontrast" not in off:
        raise SystemExit("the model runs without the toolkit's local contrast step: disable it")
    ccurve = list(range(n))
    L(BANNER)
    L("/* Contrast Analysis                    */\n" if ct_on else "/* Contrast Analysis Disabled           */\n")
    L("/* Local Contrast Analysis Disabled     */\n")
    L(BANNER)
    if ct_on:
        ccurve = contrast(p, grey, counted, w, h, n, idx if "edge" not in off else 0, ch == 3, found,
                          wat, bat, woff, boff, l100 if "exposure" not in off else 0,
                          h100 if "exposure" not in off else 0, curve, L)

    final = [list(range(n)) for _ in range(3)]
    parts = ch + (1 if has_mask else 0)
    if cb_on and parts == 3 and cb is not None:
        final = [[cb[c][v] for v in final[c]] for c in range(3)]
    if "exposure" not in off:
        final = [[curve[v] for v in f] for f in final]
    if ct_on:
        final = [[ccurve[v] for v in f] for f in final]

    bits = {256: 8, 512: 9, 1024: 10, 2048: 11, 4096: 12, 8192: 13}[n]
    rec = struct.pack("=d16s16sddii", factor, symmetry.encode(), phantom.encode(), saturation, -1.0, -1, bits)
    rec += b"".join(struct.pack("=%di" % n, *f) for f in final)
    if lce_on:
        # Not active: strips 0 0 and the tile field left zero.
        hs = p.integer("localcontrast_num_horizontal_strips", 8, 0, 2147483647)
        vs = p.integer("localcontrast_num_vertical_strips", 8, 0, 2147483647)
        store = p.word("localcontrast_tiletrc_store", "trc").lower()
        knots_max = max(p.integer("localcontrast_max_knot_size", 700, 0, 2147483647), 2 * hs * vs)
        rec += bytes(8 + (4 * n * hs * vs if store == "trc" else 8 * knots_max if store == "knot" else 0))
    return rec, "".join(log).encode("ascii")


def variance(hist):
    t = float(hist.sum())
    if t == 0:
        return -1.0
    hf = hist.astype(np.float64)
    return (float((hf * hf).sum()) / 256 - (t / 256) * (t / 256)) * 1048576 / (t * t)


def contrast(p, grey, counted, w, h, n, idx, colour, found, wat, bat, woff, boff, l100, h100, expo, L):
    reg = p.array("contrast_region", [4, 4], c_int)
    cols, rows = max(1, min(reg[0], w)), max(1, min(reg[1], h))
    tw, th = -(-w // cols), -(-h // rows)
    k = cols * rows
    weights = p.array("contrast_weights", [1.0] * k, c_real)
    tiles = np.zeros((k, 256), np.int64)
    ys, xs = np.nonzero(counted)
    np.add.at(tiles, (cols * (ys // th) + xs // tw, grey[ys, xs]), 1)
    glob = np.bincount(grey[ys, xs], minlength=256).astype(np.int64)
    if idx >= 250:
        if colour and found < p.integer("colorbalance_color_check", 128, 0, 2147483647):
            L("Too few colors, expected at least %d found %d, skipping analysis.\n"
              % (p.integer("colorbalance_color_check", 128, 0, 2147483647), found))
            return list(range(n))
        if not colour and found < p.integer("colorbalance_gray_check", 64, 0, 2147483647):
            L("Too few gray values, expected at least %d found %d, skipping analysis.\n"
              % (p.integer("colorbalance_gray_check", 64, 0, 2147483647), found))
            return list(range(n))
    minv = p.integer("contrast_min_valid", 3, 0, 2147483647)
    cls = [0] * k
    var = [0.0] * k
    st = {"g": 0.0}

    def tile_of(pt):
        return cols * (pt[1] // th) + pt[0] // tw if pt[0] < w else -1

    def tpass(first, f):
        nonlocal glob
        st["g"] = (variance(glob) if first else st["g"]) + 0.5
        g = st["g"]
        L("Variance Factor = %.4f\n" % f)
        L("Normalized Global Variance:  %.4f\n" % g)
        for t in range(k):
            v = variance(tiles[t])
            var[t] = v
            if v < f * g + 0.5 and v != -1:
                cls[t] = 1
            elif tile_of(wat) == t:
                cls[t], weights[t] = 2, p.real("colorbalance_white_weight", 1.0)
            elif tile_of(bat) == t:
                cls[t], weights[t] = 3, p.real("colorbalance_black_weight", 1.0)
            else:
                cls[t] = 0
            if first:
                L(" %5d    " % math.trunc(v))
                if (t + 1) % cols == 0:
                    L("\n")
        for t in range(k):
            L(["..", "[]", "WP", "BP"][cls[t]])
            if (t + 1) % cols == 0:
                L("\n")
        nv = 0
        for t in range(k):
            if cls[t]:
                nv += 1
                tiles[t] = np.array([math.trunc(float(b) * weights[t]) for b in tiles[t]], np.int64)
        if nv < minv:
            L("num_valid = %d, expected %d, using global histogram\n" % (nv, minv))
        else:
            L("num_valid = %d, using local histogram\n" % nv)
            glob = sum((tiles[t] for t in range(k) if cls[t]), np.zeros(256, np.int64))
        m = int(glob.max())
        if m > 32767:
            glob = np.array([math.trunc(float(b) * (32767.0 / m)) for b in glob], np.int64)

    power = p.real("contrast_power", 0.2)
    tpass(True, p.real("contrast_variance", 2.0))
    g = st["g"]
    if g > p.real("contrast_max_variance", 50.0):
        m1, m2 = p.real("contrast_max_variance1", 100.0), p.real("contrast_max_variance2", 200.0)
        if sum(v <= m1 for v in var) >= minv:
            power, f = p.real("contrast_power1", 0.2), m1 / g
        elif sum(v <= m2 for v in var) >= minv:
            power, f = p.real("contrast_power2", 0.1), m2 / g
        else:
            power, f = p.real("contrast_power3", 0.0), p.real("contrast_factor3", 1.0)
        tpass(False, f)
    rng = h100 - l100 + 1
    votes = (rng > 230) + (rng > 250) + (idx > 210) + (woff <= 0.01) + (boff <= 0.01)
    if votes >= p.integer("confidence", 3, 0, 2147483647):
        power = p.real("contrast_confidence_power", 0.0)
        L("High confidence of %d, setting power to %.4f\n" % (votes, power))
    else:
        L("Confidence level of %d too low\n" % votes)
    mult, offs = p.real("contrast_power_multiplier", 1.0), p.real("contrast_power_offset", 0.0)
    if mult != 1.0:
        power *= mult
        L("Multiplying Power By %.4f\n" % mult)
    if offs != 0:
        power += offs
        L("Adding %.4f To Power\n" % offs)
        if power < 0:
            power = 0
            L("Minimum Power is %.4f\n" % power)
    s = n // 256
    spread = np.zeros(n, np.int64)
    spread[np.arange(256) * s] = glob
    moved = np.zeros(n, np.int64)
    np.add.at(moved, np.array(expo), spread)
    wk = moved.reshape(256, s).sum(axis=1)
    nv = sum(1 for c in cls if c) or k
    wk = [k * int(b) // nv for b in wk]
    half = p.integer("contrast_average", 10, 0, 2147483647) // 2
    if half > 0:
        pre = np.concatenate([[0], np.cumsum(wk)])
        wk = [int(pre[min(255, j + half) + 1] - pre[max(0, j - half)]) // (min(255, j + half) - max(0, j - half) + 1)
              for j in range(256)]
    wk = [math.trunc(float(b) ** power) if b > 0 else b for b in wk]
    L("x ** %f \n" % power)
    c = np.cumsum(wk)
    out = list(range(n))
    if c[255] != c[0]:
        for i in range(256):
            v = math.trunc(255.0 * float(c[i] - c[0]) / float(c[255] - c[0]) + 0.5)
            for j in range(s):
                out[s * i + j] = s * v
    return out


def knots(ks):
    out = [0] * (ks[-1][0] + 1)
    px, py = ks[0]
    out[px] = py
    for x, y in ks[1:]:
        if x <= px:
            continue
        step = (y - py) / (x - px)
        v = float(py)
        for i in range(px + 1, x):
            v += step
            out[i] = math.trunc(v + 0.5)
        out[x] = y
        px, py = x, y
    return out


if __name__ == "__main__":
    main()
