#!/usr/bin/env python3
"""NumPy model of the math operation, the judge of math_test.cpp.

    math_model.py CASES

writes CASES (tests/support/opcases.py), one case a run: "depth", "interleave" (s or p),
"pri" and "sec" (width, height, separations of each input), "tolerance" and "arg_KEY" =
the operation's arguments (KEY as the test's argument parser names it), with blocks "pri"
and "sec" (the two input images, lines as the engine lays them: scanline interleave each
separation's row in turn, pixel interleave samples of a pixel together; native byte
order) and "out" (what the operation must give). tolerance is "exact", or "unit" where exp, log or pow appear: one unit at 8 and 16
bits, one float step at 32.

The model follows the operation's rules independently of its code: placement of the
secondary, window cropping, separations, the value of each operator in doubles,
rounding half away from zero with clamping (NaN gives 0), and float32 storage. Random
equations are made from the grammar, printed with the fewest parentheses precedence
allows (and some extra), and evaluated here on the same images.
"""
import math
import random
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests" / "support"))
import opcases  # noqa: E402

DTYPES = {8: np.uint8, 16: np.uint16, 32: np.float32}
DBL_MIN = 2.2250738585072014e-308


# ---- conversions

def to_samples(v, depth):
    """Doubles to the sample type, as the operation stores them."""
    v = np.asarray(v, dtype=np.float64)
    if depth == 32:
        with np.errstate(over="ignore", invalid="ignore"):
            return v.astype(np.float32)
    top = 255 if depth == 8 else 65535
    with np.errstate(invalid="ignore"):
        ok = v > 0  # NaN and negatives give 0
        big = v >= top
        safe = np.where(ok & ~big, v, 0.0)
        whole = np.floor(safe)
        r = whole + ((safe - whole) >= 0.5)
        r = np.where(big, top, r)
        r = np.where(ok, r, 0)
    return r.astype(DTYPES[depth])


def round_half_away(v):
    with np.errstate(invalid="ignore"):
        return np.where(v >= 0, np.floor(v + 0.0) + ((v - np.floor(v)) >= 0.5),
                        -(np.floor(-v) + ((-v - np.floor(-v)) >= 0.5)))


def to_i32(v):
    v = np.asarray(v, dtype=np.float64)
    with np.errstate(invalid="ignore"):
        nan = np.isnan(v)
        hi = v >= 2147483647.0
        lo = v <= -2147483648.0
        mid = np.where(nan | hi | lo, 0.0, v)
        r = round_half_away(mid).astype(np.int64)
        r = np.where(hi, 2147483647, r)
        r = np.where(lo, -2147483648, r)
        r = np.where(nan, 0, r)
    return r.astype(np.int32)


# ---- operators

def operator_value(op, P, S, depth, a, b, k, c):
    """Samples of the combined region, in the sample type."""
    bitwise = {"AND": np.bitwise_and, "OR": np.bitwise_or, "XOR": np.bitwise_xor}
    if op in ("AND", "NAND", "OR", "NOR", "XOR", "XNOR"):
        base = bitwise[{"NAND": "AND", "NOR": "OR", "XNOR": "XOR"}.get(op, op)]
        invert = op in ("NAND", "NOR", "XNOR")
        if depth == 32:
            r = base(to_i32(P), to_i32(S))
            return (np.invert(r) if invert else r).astype(np.float32)
        r = base(P.astype(np.uint32), S.astype(np.uint32))
        if invert:
            r = np.invert(r)
        return (r & (255 if depth == 8 else 65535)).astype(DTYPES[depth])
    Pd = P.astype(np.float64)
    Sd = S.astype(np.float64)
    A = a * Pd
    B = b * Sd
    with np.errstate(all="ignore"):
        if op == "ADD":
            v = c + k * (A + B)
        elif op in ("SUB", "CMP"):
            v = c + k * (A - B)
        elif op == "MUL":
            v = c + k * (A * B)
        elif op == "DIV":
            v = c + k * (A / (b * np.where(Sd == 0, DBL_MIN, Sd)))
        elif op == "MIN":
            v = c + k * np.where(A < B, A, B)
        elif op == "MAX":
            v = c + k * np.where(A > B, A, B)
        else:
            raise ValueError(op)
    return to_samples(v, depth)


# ---- equations

FUNCS1 = {"fabs": np.fabs, "exp": np.exp, "log": np.log, "sqrt": np.sqrt}
FUNCS2 = {"min": lambda x, y: np.where(x < y, x, y), "max": lambda x, y: np.where(x > y, x, y),
          "pow": np.power}
PREC = {"=": 0, "+": 1, "-": 1, "*": 2, "/": 2, "neg": 3}


def registers(node):
    kind = node[0]
    if kind in ("num", "var"):
        return 1
    if kind == "assign":
        return registers(node[2])
    if kind in ("neg", "f1"):
        return max(registers(node[-1]), 2)
    if kind == "f2":
        return max(registers(node[2]), 1 + registers(node[3]), 3)
    return max(registers(node[2]), 1 + registers(node[3]), 3)  # binary


def random_case(name, rng):
    return "".join(ch.upper() if rng.random() < 0.3 else ch for ch in name)


def gen_expr(rng, names, depth, fresh):
    """An expression tree; fresh is a list of new variable names assigned inside it."""
    if depth <= 0 or rng.random() < 0.25:
        r = rng.random()
        if r < 0.45:
            return ("var", rng.choice(names))
        if r < 0.75:
            return ("num", rng.choice([0, 1, 2, 3, 10, 255, 0.5, 0.25, 1.5, 100, 7.125, 65535]))
        return ("num", float(rng.randint(0, 300)))
    r = rng.random()
    if r < 0.5:
        op = rng.choice("+-*/")
        return ("bin", op, gen_expr(rng, names, depth - 1, fresh), gen_expr(rng, names, depth - 1, fresh))
    if r < 0.6:
        return ("neg", gen_expr(rng, names, depth - 1, fresh))
    if r < 0.75:
        return ("f1", rng.choice(list(FUNCS1)), gen_expr(rng, names, depth - 1, fresh))
    if r < 0.9:
        return ("f2", rng.choice(list(FUNCS2)), gen_expr(rng, names, depth - 1, fresh),
                gen_expr(rng, names, depth - 1, fresh))
    v = "t%d" % (len(fresh) + 100)
    fresh.append(v)
    return ("assign", v, gen_expr(rng, names, depth - 1, fresh))


def prec_of(node):
    if node[0] == "bin":
        return PREC[node[1]]
    if node[0] == "neg":
        return PREC["neg"]
    if node[0] == "assign":
        return 0
    return 9


def show(node, rng):
    kind = node[0]
    if kind == "num":
        v = node[1]
        return str(int(v)) if float(v).is_integer() else repr(float(v))
    if kind == "var":
        return random_case(node[1], rng)
    if kind == "assign":
        return "(%s = %s)" % (node[1], show(node[2], rng))
    if kind == "neg":
        inner = show(node[1], rng)
        if prec_of(node[1]) < PREC["neg"] or rng.random() < 0.2:
            inner = "(" + inner + ")"
        return "-" + inner
    if kind == "f1":
        return "%s(%s)" % (random_case(node[1], rng), show(node[2], rng))
    if kind == "f2":
        return "%s(%s, %s)" % (random_case(node[1], rng), show(node[2], rng), show(node[3], rng))
    p = PREC[node[1]]
    left = show(node[2], rng)
    right = show(node[3], rng)
    if prec_of(node[2]) < p or rng.random() < 0.1:
        left = "(" + left + ")"
    if prec_of(node[3]) <= p or rng.random() < 0.1:
        right = "(" + right + ")"
    sep = rng.choice(["", " ", "  "])
    return left + sep + node[1] + sep + right


def evaluate(node, env):
    kind = node[0]
    with np.errstate(all="ignore"):
        if kind == "num":
            return np.float64(node[1])
        if kind == "var":
            return env[node[1].lower()]
        if kind == "assign":
            v = evaluate(node[2], env)
            env[node[1].lower()] = v
            return v
        if kind == "neg":
            return -evaluate(node[1], env)
        if kind == "f1":
            return FUNCS1[node[1]](evaluate(node[2], env))
        if kind == "f2":
            x = evaluate(node[2], env)
            return FUNCS2[node[1]](x, evaluate(node[3], env))
        x = evaluate(node[2], env)
        y = evaluate(node[3], env)
        return {"+": np.add, "-": np.subtract, "*": np.multiply, "/": np.true_divide}[node[1]](x, y)


def uses_inexact(node):
    if node[0] in ("f1", "f2") and node[1] in ("exp", "log", "pow"):
        return True
    return any(isinstance(ch, tuple) and uses_inexact(ch) for ch in node[1:])


def gen_program(rng):
    """Statements as text, a function evaluating them, and whether exp, log or pow appear."""
    while True:
        names = ["pri", "sec"]
        statements = []
        for _ in range(rng.randint(0, 3)):
            fresh = []
            e = gen_expr(rng, names, rng.randint(1, 3), fresh)
            v = "v%d" % len(statements)
            statements.append(("assign", v, e))
            names = names + fresh + [v]
        fresh = []
        final = gen_expr(rng, names, rng.randint(1, 4), fresh)
        if max([registers(s) for s in statements] + [registers(final)]) > 8:
            continue
        bare = not statements and rng.random() < 0.5
        if bare:
            text = show(final, rng)
        else:
            text = " ".join("%s = %s;" % (s[1], show(s[2], rng)) for s in statements)
            text += " return %s;" % show(final, rng)
        def run(P, S, statements=statements, final=final):
            env = {"pri": P, "sec": S}
            for s in statements:
                evaluate(s, env)
            return evaluate(final, env)
        inexact = any(uses_inexact(s) for s in statements) or uses_inexact(final)
        return text, run, inexact


# ---- placement

def fraction_pixels(f, size):
    v = f * size + 0.5
    if math.isnan(v):
        return 0
    return int(v)  # truncation toward zero


def crop(win, w, h):
    x, y, ww, hh = win
    x0, x1 = min(max(x, 0), w), min(max(x + ww, 0), w)
    y0, y1 = min(max(y, 0), h), min(max(y + hh, 0), h)
    return (x0, y0, max(x1, x0) - x0, max(y1, y0) - y0)


def axis(origin, sec, pri, wpos, wlen):
    skip = 0
    if origin < 0:
        skip, origin = -origin, 0
    length = min(sec - skip, pri - origin)
    if origin < wpos:
        skip += wpos - origin
        length -= wpos - origin
        origin = wpos
    if origin >= wpos + wlen:
        length = 0
    length = min(length, wpos + wlen - origin)
    return origin, skip, max(length, 0)


# ---- one case

class Case:
    def __init__(self, name, depth, inter, pri, sec, args, tol="exact"):
        self.name, self.depth, self.inter = name, depth, inter
        self.pri, self.sec, self.args, self.tol = pri, sec, dict(args), tol

    def expected(self, equation_fn=None):
        a = self.args
        P, S = self.pri, self.sec
        ph, pw, pseps = P.shape
        sh, sw, sseps = S.shape
        out = P.copy()
        win = (0, 0, pw, ph)
        if "fwindow" in a:
            fx, fy, fw, fh = a["fwindow"]
            x0 = int(fx * pw + 0.5)
            y0 = int(fy * ph + 0.5)
            win = (x0, y0, int((fx + fw) * pw + 0.5) - x0, int((fy + fh) * ph + 0.5) - y0)
        elif "window" in a:
            win = tuple(a["window"])
        win = crop(win, pw, ph)
        ox = (fraction_pixels(a["fx"], pw) if "fx" in a else a.get("x", 0)) - \
             (fraction_pixels(a["fpinx"], sw) if "fpinx" in a else a.get("pinx", 0))
        oy = (fraction_pixels(a["fy"], ph) if "fy" in a else a.get("y", 0)) - \
             (fraction_pixels(a["fpiny"], sh) if "fpiny" in a else a.get("piny", 0))
        X, cx, W = axis(ox, sw, pw, win[0], win[2])
        Y, cy, H = axis(oy, sh, ph, win[1], win[3])
        op = a.get("operator")
        if W < 1 or H < 1 or (op is not None and op.upper() == "NOP") or (op is None and equation_fn is None):
            return out
        if "seps" in a:
            enabled = sorted({min(max(n, 1), pseps) - 1 for n in a["seps"]})
        else:
            enabled = list(range(pseps))
        for sep in enabled:
            p = P[Y:Y + H, X:X + W, sep]
            s = S[cy:cy + H, cx:cx + W, sep]
            if op is not None:
                o = op.upper()
                alpha, beta = a.get("alpha", 1.0), a.get("beta", 1.0)
                scale = a.get("scale", -0.5 if o == "CMP" else 1.0)
                if "offset" in a:
                    bias = float(a["offset"])
                elif "bias" in a:
                    bias = a["bias"]
                elif o == "CMP":
                    bias = 0.5 if self.depth == 32 else float(2 ** (self.depth - 1) - 1)
                else:
                    bias = 0.0
                out[Y:Y + H, X:X + W, sep] = operator_value(o, p, s, self.depth, alpha, beta, scale, bias)
            else:
                with np.errstate(all="ignore"):
                    v = equation_fn(p.astype(np.float64), s.astype(np.float64))
                out[Y:Y + H, X:X + W, sep] = to_samples(np.broadcast_to(v, p.shape), self.depth)
        return out


def lines(img, inter):
    """Bytes of the image as the engine lays its lines (native order)."""
    if inter == "p":
        return img.tobytes()
    return np.ascontiguousarray(img.transpose(0, 2, 1)).tobytes()


def random_image(rng_np, depth, h, w, seps, zeros=0.1):
    if depth == 8:
        img = rng_np.integers(0, 256, (h, w, seps)).astype(np.uint8)
    elif depth == 16:
        img = rng_np.integers(0, 65536, (h, w, seps)).astype(np.uint16)
    else:
        img = (rng_np.uniform(-1000, 1000, (h, w, seps))).astype(np.float32)
        img[rng_np.random((h, w, seps)) < 0.2] = np.float32(2.6)
        img[rng_np.random((h, w, seps)) < 0.1] = np.float32(-0.5)
    img[rng_np.random((h, w, seps)) < zeros] = 0
    return img


def fmt(v):
    if isinstance(v, (list, tuple)):
        return ",".join(fmt(x) for x in v)
    if isinstance(v, float):
        return repr(v)
    return str(v)


def write(path, cases, fns):
    made = []
    for case in cases:
        exp = case.expected(fns.get(case.name))
        ph, pw, pseps = case.pri.shape
        sh, sw, sseps = case.sec.shape
        c = opcases.Case(name=case.name, depth=case.depth, interleave=case.inter, pri=[pw, ph, pseps],
                         sec=[sw, sh, sseps], tolerance=case.tol)
        for k, v in case.args.items():
            c["arg_" + k] = fmt(v)
        for block, img in (("pri", case.pri), ("sec", case.sec), ("out", exp)):
            c.data[block] = lines(img, case.inter)
        made.append(c)
    opcases.write(path, made)


def main():
    rng = random.Random(46)
    gen = np.random.default_rng(46)
    cases, fns = [], {}
    ops = ["ADD", "SUB", "CMP", "MUL", "DIV", "MIN", "MAX", "AND", "NAND", "OR", "NOR", "XOR", "XNOR", "NOP"]
    # Every operator at every depth in both interleaves, secondary smaller and placed.
    for depth in (8, 16, 32):
        for inter in ("s", "p"):
            for op in ops:
                pri = random_image(gen, depth, 9, 13, 3)
                sec = random_image(gen, depth, 6, 8, 3, zeros=0.3)
                args = {"operator": op.lower() if op in ("ADD", "XOR") else op, "x": 4, "y": 2}
                if op in ("ADD", "SUB", "MUL", "MIN", "MAX", "DIV") and depth != 32:
                    args.update({"alpha": 0.75, "beta": 1.25, "scale": 0.5, "bias": 3.25})
                if op == "MUL" and depth == 16:
                    args["scale"] = 1.0 / 65535
                cases.append(Case("op_%s_%d%s" % (op, depth, inter), depth, inter, pri, sec, args))
            cases.append(Case("cmp_default_%d%s" % (depth, inter), depth, inter,
                              random_image(gen, depth, 5, 7, 1), random_image(gen, depth, 5, 7, 1),
                              {"operator": "CMP"}))
            cases.append(Case("div_default_%d%s" % (depth, inter), depth, inter,
                              random_image(gen, depth, 5, 7, 2), random_image(gen, depth, 5, 7, 2, zeros=0.5),
                              {"operator": "DIV"}))
    # Placement, windows and separations.
    g8 = lambda h, w, s, z=0.1: random_image(gen, 8, h, w, s, z)
    place_cases = [
        ("x_minus3", "s", g8(12, 12, 1), g8(10, 10, 1), {"operator": "ADD", "x": -3}),
        ("x_minus3_pixel", "p", g8(12, 12, 3), g8(10, 10, 3), {"operator": "ADD", "x": -3}),
        ("x_minus3_y_minus4", "s", g8(12, 12, 2), g8(10, 10, 2), {"operator": "SUB", "x": -3, "y": -4}),
        ("pin_and_fractions", "s", g8(20, 16, 1), g8(8, 6, 1),
         {"operator": "MAX", "fx": 0.5, "fy": 0.5, "fpinx": 0.5, "fpiny": 0.25}),
        ("pin_pixels", "p", g8(20, 16, 2), g8(8, 6, 2), {"operator": "MIN", "x": 10, "y": 10, "pinx": 3, "piny": 2}),
        ("right_bottom_clip", "s", g8(10, 10, 1), g8(8, 8, 1), {"operator": "ADD", "x": 6, "y": 7}),
        ("outside", "s", g8(6, 6, 1), g8(4, 4, 1), {"operator": "ADD", "x": 6}),
        ("outside_window", "s", g8(10, 10, 1), g8(4, 4, 1), {"operator": "ADD", "window": [5, 5, 5, 5]}),
        ("window", "s", g8(10, 12, 2), g8(10, 12, 2), {"operator": "XOR", "window": [2, 3, 5, 4]}),
        ("window_left_of_origin", "p", g8(10, 12, 3), g8(6, 6, 3),
         {"operator": "ADD", "x": 1, "y": 1, "window": [4, 3, 20, 20]}),
        ("window_cropped", "s", g8(10, 12, 1), g8(10, 12, 1), {"operator": "OR", "window": [-5, -5, 9, 8]}),
        ("window_width_0", "s", g8(10, 12, 1), g8(10, 12, 1), {"operator": "OR", "window": [3, 3, 0, 5]}),
        ("fwindow", "s", g8(10, 12, 1), g8(10, 12, 1), {"operator": "AND", "fwindow": [0.25, 0.1, 0.5, 0.5]}),
        ("seps_2", "s", g8(5, 6, 3), g8(5, 6, 3), {"operator": "ADD", "seps": [2]}),
        ("seps_clamped", "p", g8(5, 6, 3), g8(5, 6, 3), {"operator": "ADD", "seps": [0, -4, 99]}),
        ("offset_over_bias", "s", g8(5, 6, 1), g8(5, 6, 1), {"operator": "SUB", "offset": 10, "bias": 20.5}),
        ("bias_only", "s", g8(5, 6, 1), g8(5, 6, 1), {"operator": "SUB", "bias": 20.5}),
        ("nop", "s", g8(5, 6, 1), g8(5, 6, 1), {"operator": "nop"}),
        ("neither", "s", g8(5, 6, 1), g8(5, 6, 1), {}),
        ("operator_over_equation", "s", g8(5, 6, 1), g8(5, 6, 1), {"operator": "MIN", "equation": "PRI*SEC"}),
    ]
    for name, inter, pri, sec, args in place_cases:
        cases.append(Case(name, 8, inter, pri, sec, args))
    # Full scale and the float cases.
    full = np.full((3, 4, 1), 65535, np.uint16)
    half = np.full((3, 4, 1), 32768, np.uint16)
    cases.append(Case("mul_full_16", 16, "s", full, full.copy(), {"operator": "MUL"}))
    cases.append(Case("mul_full_scaled_16", 16, "s", full, full.copy(), {"operator": "MUL", "scale": 1.0 / 65535}))
    cases.append(Case("mul_half_scaled_16", 16, "s", full, half, {"operator": "MUL", "scale": 1.0 / 65535}))
    a = np.full((2, 3, 1), 2.6, np.float32)
    b = np.full((2, 3, 1), 3.4, np.float32)
    cases.append(Case("and_float", 32, "s", a, b, {"operator": "AND"}))
    cases.append(Case("add_float_fractions", 32, "p", a, b, {"operator": "ADD"}))
    ext = np.array([[[np.nan], [np.inf], [-np.inf], [3e38], [-3e9], [2.5e9], [-2.5], [0.5]]], np.float32)
    cases.append(Case("bitwise_float_extremes", 32, "s", ext, ext[:, ::-1].copy(), {"operator": "XOR"}))
    cases.append(Case("mul_float_overflow", 32, "s", ext, ext.copy(), {"operator": "MUL", "scale": 1e30}))
    # Random equations on random images.
    for n in range(60):
        depth = (8, 16, 32)[n % 3]
        inter = "sp"[(n // 3) % 2]
        text, fn, inexact = gen_program(rng)
        name = "eq_%02d_%d%s" % (n, depth, inter)
        pri = random_image(gen, depth, 7, 9, 2, zeros=0.2)
        sec = random_image(gen, depth, 7, 9, 2, zeros=0.3)
        fns[name] = fn
        cases.append(Case(name, depth, inter, pri, sec, {"equation": text}, "unit" if inexact else "exact"))
    cases.append(Case("eq_div_zero_8", 8, "s", g8(4, 5, 1), g8(4, 5, 1, 0.5), {"equation": "PRI/SEC"}))
    fns["eq_div_zero_8"] = lambda P, S: P / S
    cases.append(Case("eq_weighted_16", 16, "s", random_image(gen, 16, 4, 5, 1), random_image(gen, 16, 4, 5, 1),
                      {"equation": "PRI*0.5+SEC*0.5"}))
    fns["eq_weighted_16"] = lambda P, S: P * 0.5 + S * 0.5
    write(sys.argv[1], cases, fns)


if __name__ == "__main__":
    main()
