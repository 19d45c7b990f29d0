"""NumPy models of the JPEG toolkit's rules, judged against coefficients read by libjpeg.

    jpegtk_model.py CASES OUT

Each case (tests/support/opcases.py) names its rule in "kind"; the model writes the case to
OUT with "verdict" added: "agrees", or what differs.

Coefficient dumps (blocks "in" and "out", from jpeg_read_coefficients), little-endian:
int32 mcus, blocks per MCU; int32 component of each block; int32 quantisation step of
each block in natural order (64 each); int16 coefficients, MCU by MCU, block by block, in
natural order.

  hvs        the visual-model table before rounding, every quality 0-100, luminance then
             chrominance, one line each, as text in block "table"
  requant    "out"'s coefficients follow the requantisation of "in"
  threshold  "out"'s coefficients follow thresholded coding of "in" at "t"
  embed      "out" is "in" with block "payload" embedded at "t"; extraction recovers it
  capacity   the capacity text of "in" at "t", in block "text"
  paste      PNM "out" is PNM "base" with PNM "over"[:h,:w] pasted at (y, x)
"""
import io
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests" / "support"))
import opcases  # noqa: E402

ZIGZAG = np.array([
    0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5, 12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6, 7, 14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63])
SIGNATURE = 0x5145

# ITU-T T.81 tables K.5 and K.6 (AC luminance and chrominance).
AC_BITS = [
    [0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d],
    [0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77]]
AC_VALS = [bytes.fromhex(
    "01020300041105122131410613516107227114328191a1082342b1c11552d1f02433627282090a161718191a"
    "25262728292a3435363738393a434445464748494a535455565758595a636465666768696a73747576777879"
    "7a838485868788898a92939495969798999aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8b9bac2c3c4c5c6c7c8c9"
    "cad2d3d4d5d6d7d8d9dae1e2e3e4e5e6e7e8e9eaf1f2f3f4f5f6f7f8f9fa"), bytes.fromhex(
    "000102031104052131061241510761711322328108144291a1b1c109233352f0156272d10a162434e125f1"
    "1718191a262728292a35363738393a434445464748494a535455565758595a636465666768696a7374757677"
    "78797a82838485868788898a92939495969798999aa2a3a4a5a6a7a8a9aab2b3b4b5b6b7b8b9bac2c3c4c5c6"
    "c7c8c9cad2d3d4d5d6d7d8d9dae2e3e4e5e6e7e8e9eaf2f3f4f5f6f7f8f9fa")]


class Differs(Exception):
    pass


def fail(msg):
    raise Differs(msg)


def load(raw):
    mcus, nb = np.frombuffer(raw, "<i4", 2)
    comp = np.frombuffer(raw, "<i4", nb, 8)
    q = np.frombuffer(raw, "<i4", nb * 64, 8 + 4 * nb).reshape(nb, 64)
    off = 8 + 4 * nb + 4 * nb * 64
    coefs = np.frombuffer(raw, "<i2", mcus * nb * 64, off).reshape(mcus, nb, 64).astype(np.int64)
    return comp, q, coefs


def hvs(quality, aspect, chroma):
    if chroma:
        near, far, lk, hk, b, c, d, a = 0.25, 3.4, 10, 90, 0.4, 7.5, 30, 65
    else:
        near, far, lk, hk, b, c, d, a = 0.125, 2.2, 10, 90, 0.7, 6, 24, 50
    n = 100 - quality
    dist = near + (far - near) * n * 0.01
    p = 8 * 300 * 0.004363323 / np.arctan(0.5 / dist)
    k2 = (p * np.sqrt(aspect) / 32) ** 2
    l2 = (p / (32 * np.sqrt(aspect))) ** 2
    j = np.arange(31)[:, None]
    k = np.arange(31)[None, :]
    rho = np.sqrt(j * j * l2 + k * k * k2)
    if chroma:
        csf = np.exp(-0.2213 * rho)
    else:
        csf = 0.46 * (0.25 * rho + 0.1) * np.exp(-0.25 * rho)
    csf = csf.astype(np.float32)
    t = (csf * csf).astype(np.float64)
    x = np.arange(8)
    u = np.arange(8)[:, None]
    basis = np.where(u == 0, 1 / np.sqrt(8), 0.5) * np.cos((2 * x + 1) * u * np.pi / 16)
    f = np.arange(31) / 64
    s = np.abs(basis @ np.exp(-2j * np.pi * f[None, :] * x[:, None])).astype(np.float32)
    s2 = s.astype(np.float64) ** 2
    w = s2 @ t @ s2.T
    r = 1 / np.sqrt(w)
    at = np.argmin(r)
    if n < 100 - hk:
        level = b + (c - b) * n / (100 - hk)
    elif n < 100 - lk:
        level = c + (d - c) * (n - (100 - hk)) / (hk - lk)
    else:
        level = d + (a - d) * (n - (100 - lk)) / lk
    qv = np.clip(r * level / r.min(), 1, 255)
    diag = np.add.outer(np.arange(8), np.arange(8))
    means = np.array([qv[diag == i].mean() for i in range(15)])
    qv = (qv + means[diag]) / 2
    if at != 0:
        qv[0, 0] = (qv[0, 1] + qv[1, 0]) / 2
    return qv.reshape(64)


def requant(inp, out):
    comp, q_old, a = load(inp)
    _, q_new, b = load(out)
    prod = q_old[None] * a
    half = (q_new[None] // 2) * np.sign(prod)
    num = prod + half
    exp = np.sign(num) * (np.abs(num) // q_new[None])
    exp[..., 1:] = np.clip(exp[..., 1:], -1023, 1023)
    exp[..., 0] = np.clip(exp[..., 0], -1024, 1023)
    bad = np.argwhere(exp != b)
    if len(bad):
        fail("requantised coefficient differs at %s: %d against %d" % (bad[0], exp[tuple(bad[0])], b[tuple(bad[0])]))


def code_lengths(sel):
    lens = np.zeros(256, int)
    i = 0
    for length, count in enumerate(AC_BITS[sel], 1):
        for _ in range(count):
            lens[AC_VALS[sel][i]] = length
            i += 1
    return lens


def size_of(v):
    return int(abs(int(v))).bit_length()


def threshold_block(zz, q, t, lens):
    cost = np.zeros((64, 16), int)
    for run in range(64):
        for s in range(16):
            cost[run, s] = s + lens[((run % 16) << 4) | s] + (run // 16) * lens[0xF0]
    entries = []
    run = 0
    last = 0
    for k in range(1, 64):
        if zz[k] == 0:
            run += 1
            continue
        entries.append([size_of(zz[k]), run, k, abs(int(zz[k])) * int(q[k]), False])
        run = 0
        last = k
    if not entries:
        return zz
    if last < 63:
        entries.append([0, 0, 64, 1, True])
    keep = [True] * len(entries)
    for i in range(len(entries) - 1):
        e, nx = entries[i], entries[i + 1]
        if not nx[4]:
            joined = e[1] + nx[1] + 1
            saving = cost[e[1], e[0]] + cost[nx[1], nx[0]] - cost[joined, nx[0]]
            if t < saving / e[3]:
                keep[i] = False
                nx[1] = joined
        else:
            if t < cost[e[1], e[0]] / e[3]:
                keep[i] = False
    res = zz.copy()
    for i, e in enumerate(entries):
        if not keep[i] and not e[4]:
            res[e[2]] = 0
    return res


def threshold(inp, out, t):
    comp, q, a = load(inp)
    _, _, b = load(out)
    lens = [code_lengths(0), code_lengths(1)]
    for m in range(a.shape[0]):
        for blk in range(a.shape[1]):
            zz = a[m, blk][ZIGZAG]
            exp = threshold_block(zz, q[blk][ZIGZAG], t, lens[0 if comp[blk] == 0 else 1])
            got = b[m, blk][ZIGZAG]
            if not np.array_equal(exp, got):
                fail("thresholded block %d/%d differs: %s against %s" % (m, blk, exp.tolist(), got.tolist()))


def eligible(blk, t):
    return np.sum(np.abs(blk[1:]) // 2) >= t


def parity(blk):
    return int(np.sum(np.abs(blk[1:])) & 1)


def embed(inp, out, t, payload):
    _, _, a = load(inp)
    _, _, b = load(out)
    data = payload
    bits = [(SIGNATURE >> (15 - i)) & 1 for i in range(16)]
    bits += [(len(data) >> (15 - i)) & 1 for i in range(16)]
    bits += [(byte >> (7 - i)) & 1 for byte in data for i in range(8)]
    exp = a.copy()
    placed = 0
    for m in range(exp.shape[0]):
        for blk in range(exp.shape[1]):
            if placed == len(bits):
                break
            zz = exp[m, blk][ZIGZAG]
            if not eligible(zz, t):
                continue
            if parity(zz) != bits[placed]:
                odd = [k for k in range(1, 64) if abs(zz[k]) >= 2 and abs(zz[k]) % 2]
                big = [k for k in range(1, 64) if abs(zz[k]) >= 2]
                k = odd[0] if odd else big[0]
                step = -1 if odd else 1
                zz[k] += step * np.sign(zz[k])
                exp[m, blk] = zz[np.argsort(ZIGZAG)]
            placed += 1
    if placed != len(bits):
        fail("model could place only %d of %d bits" % (placed, len(bits)))
    if not np.array_equal(exp, b):
        bad = np.argwhere(exp != b)[0]
        fail("embedded coefficient differs at %s" % bad)
    got = []
    for m in range(b.shape[0]):
        for blk in range(b.shape[1]):
            zz = b[m, blk][ZIGZAG]
            if eligible(zz, t):
                got.append(parity(zz))
    sig = int("".join(map(str, got[:16])), 2)
    length = int("".join(map(str, got[16:32])), 2)
    body = bytes(int("".join(map(str, got[32 + 8 * i:40 + 8 * i])), 2) for i in range(length))
    if sig != SIGNATURE or length != len(data) or body != data:
        fail("extraction gives signature %04X, length %d" % (sig, length))


def capacity(inp, t):
    comp, _, a = load(inp)
    pred = {}
    count = 0
    sums = [0, 0, 0]
    i = np.arange(1, 64)
    for m in range(a.shape[0]):
        for blk in range(a.shape[1]):
            zz = a[m, blk][ZIGZAG]
            c = comp[blk]
            dc = int(zz[0]) - pred.get(c, 0)
            pred[c] = int(zz[0])
            ac = zz[1:]
            sums[0] += dc + int(np.sum(i * (np.abs(ac) // 2)))
            sums[1] += int(dc > 0) + int(np.sum(i * (ac > 0)))
            sums[2] += int(dc != 0) + int(np.sum(i * (ac != 0)))
            count += int(eligible(zz, t))
    return "Capacity = %d bits\nSum 1 = %d\nSum 2 = %d\nSum 3 = %d\n" % (count, *sums)


def read_pnm(path):
    from PIL import Image
    return np.asarray(Image.open(io.BytesIO(path))).astype(int)


def paste(base, over, out, y, x, h, w):
    b, o, r = read_pnm(base), read_pnm(over), read_pnm(out)
    exp = b.copy()
    exp[y:y + h, x:x + w] = o[:h, :w]
    if exp.shape != r.shape or not np.array_equal(exp, r):
        fail("merged pixels differ from the paste (%d differ)" % int(np.sum(exp != r)) if exp.shape == r.shape
             else "shapes differ")


def judge(case):
    kind, d = case["kind"], case.data
    if kind == "hvs":
        d["table"] = "".join(" ".join("%.6f" % v for v in hvs(quality, 1.0, chroma)) + "\n"
                             for chroma in (0, 1) for quality in range(101)).encode("ascii")
    elif kind == "requant":
        requant(d["in"], d["out"])
    elif kind == "threshold":
        threshold(d["in"], d["out"], float(case["t"]))
    elif kind == "embed":
        embed(d["in"], d["out"], case.number("t"), d["payload"])
    elif kind == "capacity":
        d["text"] = capacity(d["in"], case.number("t")).encode("ascii")
    elif kind == "paste":
        paste(d["base"], d["over"], d["out"], *(case.number(k) for k in ("y", "x", "h", "w")))
    else:
        fail("unknown kind " + kind)


def main():
    cases = opcases.read(sys.argv[1])
    for case in cases:
        try:
            judge(case)
            case["verdict"] = "agrees"
        except Differs as e:
            case["verdict"] = str(e)
    opcases.write(sys.argv[2], cases)


if __name__ == "__main__":
    main()
