#!/usr/bin/env python3
"""NumPy model of the contrast analyzer "contrast".

usage: contrast_model.py CASES OUT

Each case (tests/support/opcases.py) gives "width", "height" and "mask", and in block "in"
width x height grey samples, followed by a mask sample per pixel when mask is 1 (pixel
interleaved: grey, mask); "config" is a "key: values" file, or "-". "caller" holds the
analyzer's caller values as JSON (edge, white_off, black_off, white_location,
black_location, gray_count, color_count, range100, table_size, gamma (a list), trc (a
list)); absent keys were not given. The model adds the changed trc (or the contrast table
T when no trc was given) as little-endian int32 followed by the power as a float64 (block
"out"), and the log text (block "log").
"""
import json
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests" / "support"))
import opcases  # noqa: E402

INT_MAX = 2147483647


def read_config(path):
    cfg = {}
    if path == "-":
        return cfg
    try:
        with open(path) as f:
            for line in f:
                if ":" not in line:
                    continue
                k, v = line.split(":", 1)
                cfg[k.strip()] = v.split()
    except OSError:
        pass
    return cfg


def num(tok, kind):
    try:
        return kind(tok)
    except ValueError:
        return None


def get_int(cfg, key, default, lo=0, hi=INT_MAX):
    t = cfg.get(key)
    if not t:
        return default
    v = num(t[0], int)
    if v is None:
        return default
    return hi if v > hi else lo if v < lo else v


def get_real(cfg, key, default):
    t = cfg.get(key)
    if not t:
        return default
    v = num(t[0], float)
    return default if v is None else v


def get_list(cfg, key, count, default, kind):
    out = [default] * count
    if key not in cfg:
        return out
    t = cfg[key]
    last = default
    for k in range(count):
        if k < len(t):
            v = num(t[k], kind)
            if v is not None:
                last = v
        out[k] = last
    return out


def variance(h):
    s = float(h.sum())
    if s == 0:
        return -1.0
    q = float((h.astype(np.float64) ** 2).sum())
    return (q / 256 - (s / 256) * (s / 256)) * 1048576 / (s * s)


def smooth(h, n):
    if n <= 1:
        return h
    w = n // 2
    out = np.zeros(256, dtype=np.int64)
    for j in range(256):
        lo, hi = max(0, j - w), min(255, j + w)
        out[j] = int(h[lo:hi + 1].sum()) // (hi - lo + 1)
    return out


def main():
    cases = opcases.read(sys.argv[1])
    for case in cases:
        case.data["out"], case.data["log"] = analyse(case)
    opcases.write(sys.argv[2], cases)


def analyse(case):
    width, height, has_mask = case.number("width"), case.number("height"), case.number("mask") == 1
    config = case["config"]
    args = json.loads(case["caller"])
    raw = np.frombuffer(case.data["in"], dtype=np.uint8)
    if has_mask:
        px = raw.reshape(height, width, 2)
        grey, counted = px[:, :, 0], px[:, :, 1] == 255
    else:
        grey = raw.reshape(height, width)
        counted = np.ones_like(grey, dtype=bool)
    cfg = read_config(config)
    log = []

    def say(text):
        log.append(text)

    say("/****************************************/\n")
    say("/* Contrast Analysis                    */\n")
    say("/****************************************/\n")
    n = args.get("table_size", get_int(cfg, "table_size", 1024))
    rx, ry = get_list(cfg, "contrast_region", 2, 4, int)
    rx, ry = min(max(rx, 1), width), min(max(ry, 1), height)
    weights = np.array(get_list(cfg, "contrast_weights", rx * ry, 1.0, float), dtype=np.float64)
    average = get_int(cfg, "contrast_average", 10)
    min_valid = get_int(cfg, "contrast_min_valid", 3)
    color_check = get_int(cfg, "colorbalance_color_check", 128)
    gray_check = get_int(cfg, "colorbalance_gray_check", 64)
    confidence = get_int(cfg, "confidence", 3)
    r = {k: get_real(cfg, k, d) for k, d in [
        ("contrast_confidence_power", 0.0), ("colorbalance_white_weight", 1.0),
        ("colorbalance_black_weight", 1.0), ("contrast_variance", 2.0), ("contrast_power", 0.2),
        ("contrast_power1", 0.2), ("contrast_power2", 0.1), ("contrast_power3", 0.0),
        ("contrast_max_variance", 50.0), ("contrast_max_variance1", 100.0),
        ("contrast_max_variance2", 200.0), ("contrast_factor3", 1.0),
        ("contrast_power_multiplier", 1.0), ("contrast_power_offset", 0.0)]}

    cw, rh = -(-width // rx), -(-height // ry)
    ys, xs = np.nonzero(counted)
    vals = grey[ys, xs].astype(np.int64)
    region = rx * (ys // rh) + xs // cw
    H = np.bincount(vals, minlength=256).astype(np.int64)
    regions = np.zeros((rx * ry, 256), dtype=np.int64)
    np.add.at(regions, (region, vals), 1)
    status = np.zeros(rx * ry, dtype=np.int64)
    V = np.zeros(rx * ry)
    st = {"G": 0.0, "H": H}

    def region_of(x, y):
        return rx * (y // rh) + x // cw

    def located(name, k):
        loc = args.get(name)
        return loc is not None and loc[0] < width and region_of(loc[0], loc[1]) == k

    def classify(first, f):
        st["G"] = variance(st["H"]) + 0.5 if first else st["G"] + 0.5
        G = st["G"]
        say("Variance Factor = %.4f\n" % f)
        say("Normalized Global Variance:  %.4f\n" % G)
        thr = f * G + 0.5
        for k in range(rx * ry):
            v = variance(regions[k])
            V[k] = v
            if v < thr and v != -1:
                status[k] = 1
            elif located("white_location", k):
                status[k] = 2
                weights[k] = r["colorbalance_white_weight"]
            elif located("black_location", k):
                status[k] = 3
                weights[k] = r["colorbalance_black_weight"]
            else:
                status[k] = 0
            if first:
                say(" %5d    " % int(v))
                if (k + 1) % rx == 0:
                    say("\n")
        marks = ["..", "[]", "WP", "BP"]
        for k in range(rx * ry):
            say(marks[status[k]])
            if (k + 1) % rx == 0:
                say("\n")
        valid = status != 0
        for k in np.nonzero(valid)[0]:
            regions[k] = np.trunc(regions[k].astype(np.float64) * weights[k]).astype(np.int64)
        nv = int(valid.sum())
        if nv >= min_valid:
            say("num_valid = %d, using local histogram\n" % nv)
            st["H"] = regions[valid].sum(axis=0)
        else:
            say("num_valid = %d, expected %d, using global histogram\n" % (nv, min_valid))
        m = int(st["H"].max())
        if m > 32767:
            st["H"] = st["H"] * 32767 // m

    p = r["contrast_power"]
    edge = args.get("edge")
    trc = args.get("trc")
    skip = False
    if edge is not None and edge >= 250:
        if "color_count" in args and args["color_count"] < color_check:
            say("Too few colors, expected at least %d found %d, skipping analysis.\n" % (color_check, args["color_count"]))
            skip = True
        elif "gray_count" in args and args["gray_count"] < gray_check:
            say("Too few gray values, expected at least %d found %d, skipping analysis.\n" % (gray_check, args["gray_count"]))
            skip = True
    T = np.arange(n, dtype=np.int64)
    changed = False
    if not skip:
        classify(True, r["contrast_variance"])
        G = st["G"]
        if G > r["contrast_max_variance"]:
            if int((V <= r["contrast_max_variance1"]).sum()) >= min_valid:
                p, f = r["contrast_power1"], r["contrast_max_variance1"] / G
            elif int((V <= r["contrast_max_variance2"]).sum()) >= min_valid:
                p, f = r["contrast_power2"], r["contrast_max_variance2"] / G
            else:
                p, f = r["contrast_power3"], r["contrast_factor3"]
            classify(False, f)
        votes = 0
        if "range100" in args:
            votes += (args["range100"] > 230) + (args["range100"] > 250)
        if edge is not None and edge > 210:
            votes += 1
        for k in ("white_off", "black_off"):
            if k in args and args[k] <= 0.01:
                votes += 1
        if votes >= confidence:
            p = r["contrast_confidence_power"]
            say("High confidence of %d, setting power to %.4f\n" % (votes, p))
        else:
            say("Confidence level of %d too low\n" % votes)
        if r["contrast_power_multiplier"] != 1.0:
            p *= r["contrast_power_multiplier"]
            say("Multiplying Power By %.4f\n" % r["contrast_power_multiplier"])
        if r["contrast_power_offset"] != 0:
            p += r["contrast_power_offset"]
            say("Adding %.4f To Power\n" % r["contrast_power_offset"])
            if p < 0:
                p = 0.0
                say("Minimum Power is %.4f\n" % p)
        s = n // 256
        gamma = np.clip(np.array(args.get("gamma", list(range(n))), dtype=np.int64), 0, n - 1)
        E = np.zeros(n, dtype=np.int64)
        E[(np.arange(256) * s)] = st["H"]
        R = np.zeros(n, dtype=np.int64)
        np.add.at(R, gamma, E)
        W = R.reshape(256, s).sum(axis=1)
        nv = int((status != 0).sum()) or rx * ry
        W = W * (rx * ry) // nv
        W = smooth(W, average)
        W = np.array([int(float(b) ** p) if b > 0 else int(b) for b in W], dtype=np.int64)
        say("x ** %f \n" % p)
        S = np.cumsum(W)
        a, d = int(S[0]), int(S[255] - S[0])
        if d != 0:
            scale = 255.0 / d
            S = np.array([int((int(v) - a) * scale + 0.5) for v in S], dtype=np.int64)
            for i in range(256):
                say("%3d " % S[i])
                if i % 16 == 15:
                    say("\n")
            T = np.repeat(S * s, s)
            changed = True
    if trc is None:
        out = T
    else:
        t = np.array(trc, dtype=np.int64)
        out = T[np.clip(t, 0, n - 1)] if changed else t
    return out.astype("<i4").tobytes() + np.array([p], dtype="<f8").tobytes(), "".join(log).encode("utf-8")


if __name__ == "__main__":
    main()
