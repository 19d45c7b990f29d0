#!/usr/bin/python3
"""NumPy models of the classic enhancement analyzers and a reader of the classic record,
typed from their descriptions, not from the code.

    aieclassic_model.py CASES ANSWERS

Each case (tests/support/opcases.py) names its question in "kind". Pages go in block
"image" (8-bit samples of "w" x "h" x "c", pixel interleaved), the analyzer's configuration
text in block "config" (none: no configuration) and the sharp table data file the test
planted, when the configuration names one, in block "sharp_table_file". The answers of the
analyzers and of the record reader are block "values": one line a value, the key, then
its numbers (repr, so they read back exactly) or a text.

  exposure      grey image, n               the exposure analysis and its curve of n entries
  sharp         image of grey, mask pairs per pixel when "mask" is 1
  jpegdetect    image of c channels
  colorbalance  image, n, "flags" (saturation, colorbalance, hints h90 h100 g90 g100)
  record        block "record": an info stream, its header, then the entry
  defaults      block "text" checked against its table; "verdict" is "ok" or what differs
  compose       blocks "curve0", "curve1", ... (int32 entries), the first applied first;
                block "out" the composed curve

The last line of a configuration key wins (the analyzers' data sets find the first, the
tests never give a key twice)."""
import math
import re
import struct
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests" / "support"))
import opcases  # noqa: E402


def dump(res):
    """One line a value: the key, then its numbers (repr, so they read back exactly), or a
    text; a list of lists becomes key0, key1, ...; None becomes the word none."""
    lines = []
    for key, v in res.items():
        if isinstance(v, list) and v and isinstance(v[0], list):
            for k, row in enumerate(v):
                lines.append("%s%d %s\n" % (key, k, " ".join(repr(x) for x in row)))
        elif isinstance(v, list):
            lines.append("%s %s\n" % (key, " ".join(repr(x) for x in v)))
        elif v is None:
            lines.append("%s none\n" % key)
        elif isinstance(v, str):
            lines.append("%s %s\n" % (key, v))
        else:
            lines.append("%s %r\n" % (key, v))
    return "".join(lines).encode("ascii")


def config(case):
    cfg = {}
    if "config" not in case.data:
        return cfg
    for line in case.data["config"].decode("latin-1").splitlines():
        m = re.match(r"\s*([A-Za-z0-9_]+)\s*:\s*(.*)$", line)
        if m and not line.lstrip().startswith("#"):
            cfg[m.group(1)] = m.group(2).split("#")[0].split()
    return cfg


def num(tok, kind):
    try:
        return int(tok) if kind is int else float(tok)
    except ValueError:
        m = re.match(r"[-+]?\d+" if kind is int else r"[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?", tok)
        return kind(m.group(0)) if m else None


def get(cfg, key, default, kind=float):
    if key not in cfg or not cfg[key]:
        return default
    v = num(cfg[key][0], kind)
    return default if v is None else v


def get_list(cfg, key, default, count, kind=float):
    out = [default] * count
    if key not in cfg:
        return out
    last = default
    for k in range(count):
        if k < len(cfg[key]):
            v = num(cfg[key][k], kind)
            if v is not None:
                last = v
        out[k] = last
    return out


def get_pair(cfg, key, d0, d1, kind=float):
    out = [d0, d1]
    for k, tok in enumerate(cfg.get(key, [])[:2]):
        v = num(tok, kind)
        if v is not None:
            out[k] = v
    return out


def image(case, c):
    w, h = case.number("w"), case.number("h")
    a = np.frombuffer(case.data["image"], dtype=np.uint8)
    return a.reshape(h, w, c) if c > 1 else a.reshape(h, w)


# ---------------- exposure ----------------

def apply_gamma(n, g, table, mirror):
    a = n - 1
    scale = a / math.pow(a, g)
    out = []
    for t in table:
        t = min(max(t, 0), a)
        v = scale * math.pow(t, g)
        out.append(0 if not v > 0 else a if v >= a else int(v))
    if mirror:
        out = [a - out[a - j] for j in range(n)]
    return out


def exposure(case):
    img = image(case, 1)
    cfg, n = config(case), case.number("n")
    h = np.bincount(img.ravel(), minlength=256).astype(np.int64)
    nz = np.nonzero(h)[0]
    low100, high100 = (int(nz[0]), int(nz[-1])) if len(nz) else (0, 0)
    t = 0.05 * float(h.sum())
    up = np.nonzero(np.cumsum(h) > t)[0]
    down = np.nonzero(np.cumsum(h[::-1]) > t)[0]
    low90 = int(up[0]) if len(up) else low100
    high90 = 255 - int(down[0]) if len(down) else high100
    r90 = get_pair(cfg, "gamma_range_90", 25, 230, int)
    r100 = get_pair(cfg, "gamma_range_100", 25, 230, int)
    mirror = False

    def judge(lo, hi, L, H, is90):
        nonlocal mirror
        if L <= lo and H >= hi:
            return 0, 1.0
        if L > lo and H >= hi:
            return 2, math.log(lo / 255) / math.log(L / 255)
        if L <= lo and H < hi:
            mirror = True
            return 1, math.log((255 - hi) / 255) / math.log((255 - H) / 255)
        return 666, (-1.0 if is90 else 1.0)

    h90, g90 = judge(r90[0], r90[1], low90, high90, True)
    h100, g100 = judge(r100[0], r100[1], low100, high100, False)
    if low100 == high100 or low90 == high90:
        h90 = h100 = -1
        g90 = g100 = 1.0
    o90, o100 = g90, g100
    l90 = get_pair(cfg, "gamma_90", 0.5, 2.0)
    l100 = get_pair(cfg, "gamma_100", 0.5, 2.0)
    if g100 < l100[0]:
        g100 = l100[0]
    if g100 > l100[1]:
        g100 = l100[1]
    if g90 > l90[1]:
        g90 = l90[1]
    if g90 < 0:
        g90 = g100
    if g90 < l90[0]:
        g90 = l90[0]
    d0, d1 = get_list(cfg, "gamma_confidence_range", 0.5, 2)
    w90 = get_list(cfg, "gamma_confidence_90", 0.5, 3)
    w100 = get_list(cfg, "gamma_confidence_100", 0.5, 3)
    d = abs(g100 - g90)
    band = 0 if d <= d0 else 1 if d <= d1 else 2
    s = w90[band] + w100[band]
    if s != 0:
        w90[band] /= s
        w100[band] /= s
    g = w90[band] * g90 + w100[band] * g100
    mult = get(cfg, "gamma_multiplier", 1.0)
    if mult != 1.0:
        g *= mult
    if "exposure" in cfg:
        flag, g = get_pair(cfg, "exposure", 1, 1)
        mirror = flag != 0
    trc = list(range(n))
    if g != 1.0:
        trc = apply_gamma(n, g, trc, mirror)
    return {"hint90": h90, "hint100": h100, "gamma90": g90, "gamma100": g100, "orig90": o90,
            "orig100": o100, "suggest": g, "arr100": [100, low100, high100, high100 - low100 + 1],
            "arr90": [90, low90, high90, high90 - low90 + 1], "trc": trc}


# ---------------- sharp ----------------

def builtin_sharp():
    t = [3.75]
    for i in range(1, 221):
        t.append(t[-1] - (0.012 if (i - 1) % 2 == 0 else 0.013))
    return t + [1.0] * 35


def sharp(case):
    w, h, masked = case.number("w"), case.number("h"), case.number("mask") == 1
    raw = np.frombuffer(case.data["image"], dtype=np.uint8).reshape(h, w, 2 if masked else 1).astype(np.int32)
    cfg = config(case)
    v = raw[:, :, 0]
    ok = raw[:, :, 1] == 255 if masked else np.ones((h, w), bool)
    m = 0
    if h > 1 and w > 1:
        a, d, b, c = v[:-1, :-1], v[:-1, 1:], v[1:, :-1], v[1:, 1:]
        ma, md, mb, mc = ok[:-1, :-1], ok[:-1, 1:], ok[1:, :-1], ok[1:, 1:]
        for x, y, mx, my in ((a, b, ma, mb), (a, c, ma, mc), (a, d, ma, md), (d, b, md, mb)):
            diff = np.abs(x - y)[mx & my]
            if diff.size:
                m = max(m, int(diff.max()))
    index = m
    off = max(get(cfg, "sharp_lut_offset", 0, int), 0)  # an integer of 0 and more
    if off != 0:
        index = min(max(index + off, 0), 255)
    lo = min(max(get(cfg, "sharp_min_define", 100, int), 0), 255)
    hi = min(max(get(cfg, "sharp_max_define", 255, int), 0), 255)
    table = builtin_sharp()
    if "sharp_table_file" in cfg:  # the test's own key: the data file it planted
        table = [-1.0] * 256
        toks = case.data["sharp_table_file"].decode("ascii").split()
        for k in range(int(toks[0])):
            i, val = int(toks[1 + 2 * k]), float(toks[2 + 2 * k])
            if 0 <= i <= 255:
                table[i] = val
    f = table[index + 1] if index < lo else table[index - 1] if index > hi else table[index]
    if f == -1.0:
        f = 1.0
    f *= get(cfg, "sharp_multiplier", 1.0)
    f += get(cfg, "sharp_offset", 0.0)
    mn, mx = get(cfg, "sharp_min_edge", 1.0), get(cfg, "sharp_max_edge", 3.0)
    if f < mn:
        f = mn
    elif f > mx:
        f = mx
    if "sharp" in cfg:
        f = float(math.trunc(get(cfg, "sharp", 0.0)))
    return {"index": index, "factor": f}


# ---------------- jpegdetect ----------------

def jpeg_confidence(g):
    g = g.astype(np.int32)
    h, w = g.shape
    B = (h - 8) // 8 if h >= 8 else 0
    K = (w - 8) // 8 if w >= 8 else 0
    i1 = np.zeros(256, np.int64)
    i2 = np.zeros(256, np.int64)
    if B > 0 and K > 0:
        r = 8 * np.arange(B)[:, None]
        c = 8 * np.arange(K)[None, :]
        z1 = np.abs(g[r + 3, c + 3] - g[r + 3, c + 4] - g[r + 4, c + 3] + g[r + 4, c + 4]).ravel()
        z2 = np.abs(g[r + 7, c + 7] - g[r + 7, c + 8] - g[r + 8, c + 7] + g[r + 8, c + 8]).ravel()
        i1 += np.bincount(z1[z1 < 200], minlength=256)[:256]
        i2 += np.bincount(z2[z2 < 200], minlength=256)[:256]
    n1 = int(i1[:200].sum()) or 1
    n2 = int(i2[:200].sum()) or 1
    conf = 0.0
    for n in range(50):
        conf += abs(float(i1[n]) / n1 - float(i2[n]) / n2)
    return conf, i1, i2


def jpegdetect(case):
    c = case.number("c")
    img = image(case, c)
    g = img[:, :, 1] if c == 3 else img
    cfg = config(case)
    conf, _, _ = jpeg_confidence(g)
    s = get_list(cfg, "sigma_jpeg_detect", 1.0, 3)
    m = get_list(cfg, "sigma_jpeg_map", 1.0, 4)
    band = 0 if conf <= s[0] else 1 if conf <= s[1] else 2 if conf <= s[2] else 3
    return {"confidence": conf, "weight": int(math.trunc(m[band]))}


# ---------------- colorbalance ----------------

def curve_from_points(xs, ys):
    n = xs[-1] - xs[0] + 1
    t = [0] * n
    for k in range(len(xs) - 1):
        if xs[k + 1] <= xs[k]:
            continue
        t[xs[k]] = ys[k]
        slope = (ys[k + 1] - ys[k]) / (xs[k + 1] - xs[k])
        run = float(ys[k])
        for e in range(xs[k] + 1, xs[k + 1]):
            run += slope
            t[e] = int(math.trunc(run + 0.5))
    t[n - 1] = ys[-1]
    return t


def colorbalance(case):
    w, c = case.number("w"), case.number("c")
    img = image(case, c).astype(np.int64)
    cfg, n = config(case), case.number("n")
    rest = case.words("flags") if "flags" in case else []
    sat_on = "saturation" in rest
    cb_on = "colorbalance" in rest or not sat_on
    hints = rest[rest.index("hints") + 1:rest.index("hints") + 5] if "hints" in rest else None
    white_lim = get_list(cfg, "saturate_white", 255, 3, int)
    black_lim = get_list(cfg, "saturate_black", 0, 3, int)
    res = {}
    px = img.reshape(-1, 3)
    pos = [(i % w, i // w) for i in range(len(px))]
    # The points: the first pixel with the greatest smallest channel below the limits, the
    # first with the smallest greatest channel above them.
    white, black, wloc, bloc = [0, 0, 0], [0, 0, 0], [0, 0], [0, 0]
    if cb_on:
        lo = px.min(axis=1)
        hi = px.max(axis=1)
        cand = np.all(px < np.array(white_lim), axis=1) & (lo > 0)
        if cand.any():
            best = np.max(np.where(cand, lo, -1))
            i = int(np.nonzero(cand & (lo == best))[0][0])
            white, wloc = [int(v) for v in px[i]], list(pos[i])
        cand = np.all(px > np.array(black_lim), axis=1) & (hi < 255)
        if cand.any():
            best = np.min(np.where(cand, hi, 999))
            i = int(np.nonzero(cand & (hi == best))[0][0])
            black, bloc = [int(v) for v in px[i]], list(pos[i])
    res["white_point"], res["black_point"] = white, black
    res["white_location"], res["black_location"] = wloc, bloc
    curves = None
    if cb_on:
        sums = [float(px[:, k].sum()) for k in range(3)]
        wmin, wmax = min(white), max(white)
        if len(px) == 0 or wmin <= 0:
            res.update(gray_off=0.0, white_off=0.0, black_off=0.0)
        else:
            smin, smid, smax = sorted(sums)
            gray_off = 0.0 if smax == 0 else smax / smin - 1
            white_off = wmax / wmin - 1
            black_off = (255.0 - min(black)) / (255.0 - max(black)) - 1
            ya = [smid / s if s else math.inf for s in sums]
            yw = [wmax / v for v in white]
            res.update(gray_off=gray_off, white_off=white_off, black_off=black_off)

            def move(p, off, mx, mult):
                if not (0 <= off <= mx):
                    return list(p)
                y = 0.252939 * p[0] + 0.684458 * p[1] + 0.062603 * p[2]
                wt = mult * off
                return [min(255, max(0, math.trunc(wt * v + (1 - wt) * y + 0.5))) for v in p]

            mxw = get(cfg, "colorbalance_max_white_off", 0.5)
            mxg = get(cfg, "colorbalance_max_gray_off", 0.5)
            mb = move(black, black_off, get(cfg, "colorbalance_max_black_off", 0.5),
                      get(cfg, "colorbalance_black_off_mult", 2.0))
            mw = move(white, white_off, mxw, get(cfg, "colorbalance_white_off_mult", 2.0))
            ident = [list(range(n)) for _ in range(3)]
            if white_off <= gray_off or mxw == -1.0:
                curves = ident
                if white_off <= mxw:
                    sc = n * 0.00390625
                    made = []
                    for k in range(3):
                        xs = [0, int(sc * black[k]), int(sc * white[k]), n - 1]
                        ys = [0, int(sc * mb[k]), int(sc * mw[k]), n - 1]
                        if not (xs[1] <= xs[2] <= xs[3]):
                            made = None
                            break
                        made.append([min(max(e, 0), n - 1) for e in curve_from_points(xs, ys)])
                    if made:
                        curves = made
            if gray_off < white_off or mxg == -1.0 or mxw == 0.0:
                if gray_off <= mxg or mxg == -1.0:
                    if curves is None:
                        curves = ident
                    mode = cfg.get("colorbalance_mode", ["Ya"])[0].lower()
                    f = yw if mode == "yw" else ya
                    curves = [[0 if not e * f[k] >= 0 else n - 1 if e * f[k] >= n - 1 else int(e * f[k])
                               for e in curves[k]] for k in range(3)]
    res["curves"] = curves
    if sat_on:
        mx = px.max(axis=1)
        mn = px.min(axis=1)
        band = (mx > 100) & (mx < 200)
        ratio = float(((mx - mn) / np.maximum(mx, 1))[band].max()) if band.any() else 0.0
        if ratio <= 0:
            ratio = 1.0
        sat = 1 - ratio + get(cfg, "saturate_point", 0.8)
        sat = max(sat, 1.0)
        sat *= get(cfg, "saturate_multiplier", 1.0)
        sat += get(cfg, "saturate_offset", 0.0)
        sat = max(sat, get(cfg, "saturate_min", 0.0))
        sat = min(sat, get(cfg, "saturate_max", 2.0))
        if hints is not None:
            h90, h100, g90, g100 = int(hints[0]), int(hints[1]), float(hints[2]), float(hints[3])
            if sat != 1.0 and h90 == h100 and h90 in (1, 2) and 2 * g100 < g90:
                sat = max(sat - 0.1 * sat, 1.0)
        if "saturation" in cfg:
            sat = get(cfg, "saturation", 1.0)
        res["saturation"] = sat
    return res


# ---------------- the classic record ----------------

SIZES = {"f": 8, "i": 4, "c": 1}


def record(case):
    blob = case.data["record"]
    end = blob.index(b"[End]") + len(b"[End]")
    text = blob[:end].decode("ascii")
    data = blob[end + 2:]
    fields = {}
    section = None
    for line in text.splitlines():
        m = re.match(r"\s*\[(\w+)\]", line)
        if m:
            section = m.group(1)
            continue
        m = re.match(r"\s*field-(\d+)\s*:\s*(.*)$", line)
        if section == "Info" and m:
            fields[int(m.group(1))] = m.group(2).replace('\\"', '"').strip('"')
    res = {"fields": [fields[k] for k in range(len(fields))]}
    offset = 0
    for k in range(len(fields)):
        name, spec = fields[k].split(":")
        m = re.match(r"(\d*)([fic]+)$", spec)
        kinds = m.group(2)
        count = int(m.group(1)) if m.group(1) else len(kinds)
        kind = kinds[-1]
        if kind == "c":
            value = data[offset:offset + count].split(b"\0")[0].decode("ascii")
        else:
            value = list(struct.unpack_from("=%d%s" % (count, "d" if kind == "f" else "i"), data, offset))
            if count == 1:
                value = value[0]
        res[name] = value
        res[name + "@"] = offset
        offset += count * SIZES[kind]
    res["size"] = offset
    res["bytes"] = len(data)
    return res


def compose(case):
    out = None
    for k in range(case.number("curves")):
        c = np.frombuffer(case.data["curve%d" % k], dtype=np.int32)
        out = c.copy() if out is None else c[np.clip(out, 0, len(c) - 1)]
    case.data["out"] = out.astype("<i4").tobytes()


# ---------------- the defaults text ----------------

# Active lines of the built-in text, section by section, as the description gives them.
SECTIONS = [
    ("CONTROL", [("black", "0"), ("white", "255"), ("table_size", "256"), ("auto_crop", "0.05 0.05 0.9 0.9"),
                 ("auto_scale", "512 512"), ("auto_roi", "256 256"), ("confidence", "3"),
                 ("gray_confidence", "1"), ("rgb_confidence", "3")]),
    ("NOISE", [("noise_gamma_threshold", "2.0 2.0 4.0"), ("noise_suppression", "8 8 2 2 0.25")]),
    ("SIGMA", [("jpeg_detect_minimum", "0.4"), ("sigma_jpeg_detect", "0.09 0.3 0.5"),
               ("sigma_jpeg_map", "32 16 8 4")]),
    ("DESPECKLE", [("despeckle_elements", "2"), ("despeckle_sigma", "32")]),
    ("SHARPNESS", [("sharp_min_edge", "1.0"), ("sharp_max_edge", "3.0"), ("sharp_multiplier", "1.0"),
                   ("sharp_offset", "0.0"), ("sharp_levels", "256"), ("sharp_table", "sharp.dat"),
                   ("sharp_min_define", "100"), ("sharp_max_define", "255")]),
    ("EXPOSURE", [("gamma_range_90", "25 230"), ("gamma_range_100", "25 230"), ("gamma_90", "0.5 2.0"),
                  ("gamma_100", "0.5 2.0"), ("gamma_confidence_range", "0.5 2.0"),
                  ("gamma_confidence_90", "0.5 0.0"), ("gamma_confidence_100", "0.5 1.0 1.0")]),
    ("CONTRAST", [("contrast_region", "4 4"), ("contrast_weights", " ".join(["1.0"] * 16)),
                  ("contrast_average", "10"), ("contrast_min_valid", "3"), ("contrast_variance", "2.0"),
                  ("contrast_power", "0.2"), ("contrast_power1", "0.2"), ("contrast_power2", "0.1"),
                  ("contrast_power3", "0.0"), ("contrast_max_variance", "50.0"),
                  ("contrast_max_variance1", "100.0"), ("contrast_max_variance2", "200.0"),
                  ("contrast_factor3", "1.0"), ("contrast_power", "0.2"), ("contrast_confidence_power", "0.0")]),
    ("COLORBALANCE", [("colorbalance_mode", "ya"), ("colorbalance_max_gray_off", "0.500"),
                      ("colorbalance_max_white_off", "0.500"), ("colorbalance_max_black_off", "0.500"),
                      ("colorbalance_white_off_mult", "2.000"), ("colorbalance_black_off_mult", "2.000"),
                      ("colorbalance_black_weight", "1.00"), ("colorbalance_white_weight", "1.00"),
                      ("colorbalance_gray_check", "64"), ("colorbalance_color_check", "256"),
                      ("colorbalance_color_check", "25")]),
    ("SATURATE", [("saturate_min", "0.0"), ("saturate_max", "2.0"), ("saturate_point", "0.8"),
                  ("saturate_offset", "0.0"), ("saturate_epsilon", "0.0"), ("saturate_black", "0 0 0"),
                  ("saturate_white", "255 255 255"), ("saturate_max", "3.0")]),
    ("DEVICE", []),
]
CLOSING = [("colorbalance_cb_mode", "2"), ("colorbalance_cb_mode", "1"), ("colorbalance_cb_mode", "0")]
# Commented lines the description names.
COMMENTED = ["table_size:1024", "table_size:2048", "table_size:4096", "table_size:8192", "auto_crop:0.0 0.0 1.0 1.0",
             "auto_scale:-1 -1", "sharp_offset:1.0", "gamma_range_90:55 200", "gamma_range_100:55 200",
             "contrast_window:-1 -1", "contrast_window:200 300", "contrast_confidence_power:0.2",
             "colorbalance_mode:yw", "saturate_offset:0.2", "colorbalance_max_white_off:0.15",
             "sharp_max_edge:1.0", "contrast_power1:0.15", "contrast_power_multiplier:1.0",
             "contrast_power_offset:0.0"]


def defaults(case):
    text = case.data["text"].decode("latin-1")
    lines = text.split("\n")
    assert text.endswith("\n") and len(lines) - 1 == 300, len(lines)
    assert len(text) == 14656, len(text)
    assert "defaults file for automatic image ehancement software" in lines[4]
    assert all(len(l) <= 255 for l in lines)
    sections = [i for i, l in enumerate(lines) if re.match(r"#  [A-Z]+[A-Z ]*:", l)]
    names = [lines[i][3:].split(":")[0].split()[0] for i in sections]
    assert names == [s[0] for s in SECTIONS], names
    bounds = sections + [len(lines)]
    closing_start = max(i for i, l in enumerate(lines) if "local settings" in l)
    for k, (name, want) in enumerate(SECTIONS):
        end = min(bounds[k + 1], closing_start)
        got = []
        for l in lines[bounds[k]:end]:
            if l.strip() and not l.lstrip().startswith("#"):
                key, _, rest = l.partition(":")
                got.append((key.strip(), " ".join(rest.split("#")[0].split())))
        assert got == want, (name, got)
    got = [(l.partition(":")[0], l.partition(":")[2].split("#")[0].split()[0])
           for l in lines[closing_start:] if l.strip() and not l.startswith("#")]
    assert got == CLOSING, got
    commented = set()
    for l in lines:
        m = re.match(r"#([a-z_0-9]+):\s+(.*?)\s*(#.*)?$", l)
        if m:
            commented.add(m.group(1) + ":" + " ".join(m.group(2).split()))
    missing = [c for c in COMMENTED if c not in commented]
    assert not missing, missing


ANALYZERS = {"exposure": exposure, "sharp": sharp, "jpegdetect": jpegdetect, "colorbalance": colorbalance,
             "record": record}


def answer(case):
    kind = case["kind"]
    if kind in ANALYZERS:
        case.data["values"] = dump(ANALYZERS[kind](case))
    elif kind == "compose":
        compose(case)
    elif kind == "defaults":
        try:
            defaults(case)
            case["verdict"] = "ok"
        except AssertionError as e:
            case["verdict"] = "differs: %r" % (e.args,)
    else:
        raise SystemExit("unknown kind " + kind)


if __name__ == "__main__":
    opcases.answer_all(answer)
