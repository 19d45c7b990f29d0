#!/usr/bin/python3
"""A NumPy model of the currency detector's frame, written from the behaviour it promises:
the operation's pass-through in bands, the resampler, the CIELAB row conversion and the
VOID brick stamp.

acd_model.py passthrough OUT   pages without a find: the rows and band sizes that leave
acd_model.py stamp OUT         white pages stamped at 50 to 600 dpi
acd_model.py resample OUT      random pages through both modes and every method
acd_model.py lab OUT           every 8-bit RGB triple, in order r, g, b, to L, a, b
Cases are written in the format of tests/support/opcases.py."""
import math
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import opcases  # noqa: E402

RGB, CIELAB = 2, 4

# The 50 dpi pattern as the overlay defines it, 32 rows of 96 bits.
PATTERN_ROWS = ["FFFFFFFFFFFFFFFFFFFFFFFF"] * 4 + [
    "FF83FFE1FC00FFE1E003FFFF", "FF83FFC1F0007FE1E0007FFF", "FFC3FFC3E0001FE1E0003FFF",
    "FFC1FFC3C0300FE1E0000FFF", "FFC1FF83C1FE0FE1E1FC07FF", "FFE1FF8783FF07E1E1FE07FF",
    "FFE0FF8787FF07E1E1FF03FF", "FFF0FF0707FF83E1E1FF83FF", "FFF0FF0F07FF83E1E1FFC1FF",
    "FFF07E0F0FFFC3E1E1FFC1FF", "FFF87E1F0FFFC3E1E1FFC1FF", "FFF87E1F0FFFC3E1E1FFC1FF",
    "FFF83C1F0FFFC3E1E1FFC1FF", "FFFC3C3F0FFFC3E1E1FFC1FF", "FFFC1C3F0FFFC3E1E1FFC1FF",
    "FFFE183F07FF83E1E1FFC1FF", "FFFE187F07FF83E1E1FF83FF", "FFFE087F83FF07E1E1FF03FF",
    "FFFF00FF83FE07E1E1FE07FF", "FFFF00FFC0FC0FE1E1F80FFF", "FFFF00FFC0300FE1E0001FFF",
    "FFFF81FFE0001FE1E0003FFF", "FFFF81FFF0003FE1E0007FFF", "FFFFC1FFFC00FFE1E003FFFF",
] + ["FFFFFFFFFFFFFFFFFFFFFFFF"] * 4


# ---------------- Resampler ----------------

def plan_interpolation(s, d, one):
    step = s * one // d
    n = one // 64 + one // 2 + step // 2
    older = newer = m = 0
    taps = []
    for _ in range(d):
        while n >= one:
            older = newer
            m += 1
            newer = min(m, s - 1)
            n -= one
        taps.append((older, newer, n * 32 // one))
        n += step
    return taps


def plan_nearest(s, d):
    c, e, i, taps = 0, (s - d) // 2, 0, []
    while i < d:
        if e > d // 2:
            c += 1
            e -= d
        else:
            taps.append((c, c, 0))
            e += s
            i += 1
    return taps


def plan(s, d, horizontal):
    if horizontal and s == d:
        return [(i, i, 0) for i in range(d)]
    if d > s:
        return plan_interpolation(s, d, 32768)
    if s % d != 0 and s // d > 32:
        return plan_nearest(s, d)
    return plan_interpolation(s, d, 2048)


def mix(older, newer, k, replicating):
    older = older.astype(np.int32)
    newer = newer.astype(np.int32)
    if replicating:
        out = np.where(k[..., :] <= 16, older, newer)
    else:
        half_up = (older >> 1) + (newer - (newer >> 1))
        half_down = (older - (older >> 1)) + (newer >> 1)
        out = np.where(k == 0, older, np.where(k <= 16, half_up, half_down))
    return (out & 255).astype(np.uint8)


def resample(factor, replicating, planes):
    """planes: parts x height x width; returns parts x height' x width'."""
    parts, h, w = planes.shape
    dw, dh = math.trunc(factor * w), math.trunc(factor * h)
    assert dw > 0 and dh > 0
    across = np.array(plan(w, dw, True))
    down = np.array(plan(h, dh, False))
    horiz = mix(planes[:, :, across[:, 0]], planes[:, :, across[:, 1]], across[:, 2][None, None, :], replicating)
    return mix(horiz[:, down[:, 0], :], horiz[:, down[:, 1], :], down[:, 2][None, :, None], replicating)


def resample_cases():
    rng = np.random.default_rng(124)
    cases = []
    shapes = [  # width, height, parts, factor, layout
        (24, 18, 3, 1 / 6, "scanline"), (300, 41, 1, 0.025, "scanline"), (37, 23, 3, 1.0, "pixel"),
        (40, 31, 3, 0.5, "pixel"), (61, 47, 3, 1 / 3, "scanline"), (50, 70, 1, 0.3, "scanline"),
        (13, 9, 3, 2.5, "pixel"), (96, 32, 1, 6.0, "scanline"), (17, 5, 3, 1.7, "scanline"),
        (700, 60, 3, 0.02, "pixel"), (45, 800, 1, 0.75, "scanline"), (33, 33, 3, 1.0, "scanline"),
        (40, 20, 3, 100 / 75, "pixel"), (128, 8, 1, 0.25, "scanline"), (1200, 50, 1, 1 / 35, "scanline"),
    ]
    for w, h, parts, factor, layout in shapes:
        for replicating in (0, 1):
            planes = rng.integers(0, 256, size=(parts, h, w), dtype=np.uint8)
            if layout == "pixel":
                pad = 3
                rows = np.zeros((h, w * parts + pad), dtype=np.uint8)
                rows[:, : w * parts] = planes.transpose(1, 2, 0).reshape(h, w * parts)
                bpl = w * parts + pad
            else:
                pad = 2
                rows = np.zeros((h, parts, w + pad), dtype=np.uint8)
                rows[:, :, :w] = planes.transpose(1, 0, 2)
                bpl = w + pad
            out = resample(factor, replicating, planes)
            cases.append(opcases.Case(
                name=f"{w}x{h}x{parts} {layout} by {factor:.4f} {'replicating' if replicating else 'averaging'}",
                width=w, height=h, parts=parts, factor=repr(factor), mode=replicating, layout=layout,
                bpl=bpl, out_width=out.shape[2], out_height=out.shape[1],
                data={"in": rows.tobytes(), "out": out.transpose(1, 0, 2).tobytes()}))
    return cases


# ---------------- Row conversion ----------------

def lab_f(t):
    return np.where(t > 0.008856, np.power(t, 1.0 / 3.0), 7.787 * t + 0.13793103448275862)


def row_to_lab(p0, p1, p2):
    r, g, b = p0 / 255.0, p1 / 255.0, p2 / 255.0
    x = (0.4687 * r + 0.3566 * g + 0.1386 * b) * 1.0374415247397002
    y = 0.2529 * r + 0.6845 * g + 0.0626 * b
    z = (0.0223 * r + 0.1093 * g + 0.6931 * b) * 1.2125549469128285
    fx, fy, fz = lab_f(x), lab_f(y), lab_f(z)
    codes = [np.trunc((116.0 * fy - 16.0) * 2.55 + 0.5), np.trunc(500.0 * (fx - fy) + 127.5),
             np.trunc(200.0 * (fy - fz) + 127.5)]
    return [np.clip(c, 0, 255).astype(np.uint8) for c in codes]


def lab_cases():
    ls, as_, bs = [], [], []
    gb = np.arange(65536)
    for r in range(256):
        lab = row_to_lab(np.full(65536, r, dtype=np.float64), (gb >> 8).astype(np.float64),
                         (gb & 255).astype(np.float64))
        ls.append(lab[0])
        as_.append(lab[1])
        bs.append(lab[2])
    return [opcases.Case(name="every RGB triple", data={
        "L": np.concatenate(ls).tobytes(), "a": np.concatenate(as_).tobytes(), "b": np.concatenate(bs).tobytes()})]


# ---------------- Pages through the operation ----------------

def lay_out(planes, extra, pixel):
    """planes: 3 x h x w image samples; extra: list of h x w parts. One line of each row."""
    h = planes.shape[1]
    allp = np.concatenate([planes] + [e[None] for e in extra], axis=0) if extra else planes
    if pixel:
        return allp.transpose(1, 2, 0).reshape(h, -1)
    return allp.transpose(1, 0, 2).reshape(h, -1)


def bands(height):
    return [min(10, height - k) for k in range(0, height, 10)]


def passthrough_cases():
    rng = np.random.default_rng(7)
    cases = []
    w = 24
    for photometry in (RGB, CIELAB):
        for pixel in (0, 1):
            for mask, extra in ((0, 0), (1, 0), (1, 2)):
                for height in (1, 9, 10, 11, 1100):
                    for past in (0, 3):
                        if height == 1100 and (mask, extra, past) != (1, 2, 3):
                            continue
                        rows = rng.integers(0, 256, size=(3 + mask + extra, height + past, w), dtype=np.uint8)
                        image = lay_out(rows[:3], list(rows[3:]), pixel)
                        out = image[:height]
                        cases.append(opcases.Case(
                            name=f"{'cielab' if photometry == CIELAB else 'rgb'} "
                                 f"{'pixel' if pixel else 'scanline'} mask {mask} extra {extra} "
                                 f"height {height} past {past}",
                            width=w, height=height, past=past, photometry=photometry, pixel=pixel,
                            mask=mask, extra=extra, bands=bands(height),
                            data={"in": image.tobytes(), "out": out.tobytes()}))
    return cases


def tile_of(resolution, flip):
    bits = np.array([[int(row[k // 4], 16) >> (3 - k % 4) & 1 for k in range(96)] for row in PATTERN_ROWS],
                    dtype=np.uint8) * 255
    if flip:
        bits = bits[::-1]
    factor = 2.0 / (100.0 / resolution)
    return resample(factor, True, bits[None])[0]


def stamp(planes, resolution, flip):
    """planes: parts x h x w; the brick laid over them as the overlay lays it."""
    tile = tile_of(resolution, flip)
    ph, pw = tile.shape
    _, h, w = planes.shape
    out = planes.copy()
    counter, tile_row = 1, 0
    for i in range(h):
        x0 = 0 if counter % 2 == 1 else pw
        while x0 < w:
            end = min(x0 + pw, w)
            out[:, i, x0:end] &= tile[tile_row, : end - x0]
            x0 += 2 * pw
        if i % ph == 0:
            tile_row = 0
            counter += 1
        else:
            tile_row += 1
    return out


def stamp_cases():
    rng = np.random.default_rng(50)
    sizes = {50: (250, 90), 100: (450, 150), 300: (800, 230), 600: (1200, 392)}
    cases = []
    for resolution, (w, h) in sizes.items():
        for photometry in (RGB, CIELAB):
            for flip in (0, 1):
                for pixel in (0, 1):
                    mask = rng.integers(0, 256, size=(h, w), dtype=np.uint8)
                    white = np.full((3, h, w), 255, dtype=np.uint8)
                    stamped = stamp(white, resolution, flip)
                    cases.append(opcases.Case(
                        name=f"{resolution} dpi {'cielab' if photometry == CIELAB else 'rgb'} "
                             f"{'LRBT' if flip else 'LRTB'} {'pixel' if pixel else 'scanline'}",
                        width=w, height=h, resolution=resolution, photometry=photometry, flip=flip, pixel=pixel,
                        tile=list(tile_of(resolution, flip).shape[::-1]),
                        data={"in": lay_out(white, [mask], pixel).tobytes(),
                              "out": lay_out(stamped, [mask], pixel).tobytes()}))
    return cases


def main():
    kind, path = sys.argv[1], sys.argv[2]
    make = {"passthrough": passthrough_cases, "stamp": stamp_cases, "resample": resample_cases, "lab": lab_cases}
    opcases.write(path, make[kind]())


if __name__ == "__main__":
    main()
