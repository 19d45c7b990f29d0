#!/usr/bin/env python3
"""NumPy model of the segmentation planes operation (smartseg).

Each case: an RGB image (three 8-bit parts) with one or two omega channels that carry the
awBldWin and nonBackgnd families; fields width, lines, channels, and the placement of each
family's "yes" tag as an OmegaSegmentation key (nb, aw: "ch0.bit0", "ch1..val3", ...);
block "in" holds the input lines as the engine lays them out (R, G, B, then the channels,
width bytes each). The model writes the three planes:

  selector  1 where the pixel carries nonBackgnd.yes and not awBldWin.yes, else 0; a pixel
            carries a tag when (byte AND the run's mask) equals the run's value in place.
  upper     the RGB lines; in every complete band of 8 lines, each whole 8 x 8 block from
            the left gives its selector-0 pixels the truncated mean of its selector-1
            pixels, or, without any, the means of the block before (128, 128, 128 at a
            band's start); the last width mod 8 columns and an incomplete last band stay.
  lower     the RGB lines; lines 1 .. lines - 2 in order, each pixel from the left whose
            selector is 1 gets the truncated mean of: above x-1, x, x+1 and middle x-1
            (at x = 0: above 0 and 1; at x = width - 1: above width-2 and width-1, middle
            width-2), middle x+1 when its selector is 0, and below x-1, x, x+1 where their
            selector is 0 (clipped to the line). The first part always; the second and
            third only when either lies outside 118..138 before the change.

Usage: smartseg_model.py CASEFILE (writes the cases it makes, from 1555.007.jpg when the
corpus has it and from generated pages).
"""
import os
import re
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402

CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "..", "shared", "corpus")


def placement(key):
    """(channel, mask, value) of an OmegaSegmentation key."""
    m = re.fullmatch(r"ch(\d)\.(?:bit(\d)(?:-(\d))?)?(?:\.val(\d+))?", key)
    ch = int(m.group(1))
    if m.group(2) is None:
        start, width = 0, 8
    else:
        start = int(m.group(2))
        width = int(m.group(3)) - start + 1 if m.group(3) else 1
    value = int(m.group(4)) if m.group(4) else 1
    mask = ((1 << width) - 1) << start
    return ch, mask, (value << start) & 0xFF


def selector(chan, nb, aw):
    nch, nmask, nval = nb
    ach, amask, aval = aw
    carries_nb = (chan[nch] & nmask) == nval
    carries_aw = (chan[ach] & amask) == aval
    return (carries_nb & ~carries_aw).astype(np.uint8)


def upper(rgb, sel):
    out = rgb.astype(np.int64).copy()
    _, h, w = rgb.shape
    for y0 in range(0, h - h % 8, 8):
        mean = np.array([128, 128, 128])
        for x0 in range(0, w - w % 8, 8):
            s = sel[y0:y0 + 8, x0:x0 + 8] != 0
            block = out[:, y0:y0 + 8, x0:x0 + 8]
            if s.any():
                mean = block[:, s].sum(axis=1) // s.sum()
            for p in range(3):
                block[p][~s] = mean[p]
    return out.astype(np.uint8)


def lower(rgb, sel):
    out = rgb.astype(np.int64).copy()
    _, h, w = rgb.shape
    for y in range(1, h - 1):
        above, mid, below = out[:, y - 1], out[:, y], out[:, y + 1]
        for x in range(w):
            if sel[y, x] == 0:
                continue
            if x == 0:
                picks = [(above, 0), (above, 1)]
            elif x == w - 1:
                picks = [(above, w - 2), (above, w - 1), (mid, w - 2)]
            else:
                picks = [(above, x - 1), (above, x), (above, x + 1), (mid, x - 1)]
            if x < w - 1 and sel[y, x + 1] == 0:
                picks.append((mid, x + 1))
            for k in range(max(x - 1, 0), min(x + 1, w - 1) + 1):
                if sel[y + 1, k] == 0:
                    picks.append((below, k))
            c1, c2 = mid[1, x], mid[2, x]
            chroma = c1 > 138 or c1 < 118 or c2 > 138 or c2 < 118
            for p in (0, 1, 2) if chroma else (0,):
                mid[p, x] = sum(line[p, k] for line, k in picks) // len(picks)
    return out.astype(np.uint8)


def lay_out(rgb, chan):
    """Lines as the engine lays them out: parts one after another in each line."""
    parts = list(rgb) + list(chan)
    return np.stack(parts, axis=1).tobytes()  # [line][part][pixel]


def case(name, rgb, chan, nb, aw):
    rgb = np.asarray(rgb, np.uint8)
    chan = np.asarray(chan, np.uint8)
    sel = selector(chan, placement(nb), placement(aw))
    c = opcases.Case(name=name, width=rgb.shape[2], lines=rgb.shape[1], channels=chan.shape[0], nb=nb, aw=aw)
    c.data = {"in": lay_out(rgb, chan), "selector": sel.tobytes(),
              "upper": np.stack(list(upper(rgb, sel)), axis=1).tobytes(),
              "lower": np.stack(list(lower(rgb, sel)), axis=1).tobytes()}
    return c


def tags(rng, h, w, nb_rate, aw_rate, same_channel, noise):
    """Tag channels: nonBackgnd.yes at bit 0 of channel 0, awBldWin.yes at bit 1 of it or
    bit 0 of channel 1; other bits random when noise."""
    nb = (rng.random((h, w)) < nb_rate).astype(np.uint8)
    aw = (rng.random((h, w)) < aw_rate).astype(np.uint8)
    extra = rng.integers(0, 256, (h, w), dtype=np.uint8) if noise else np.zeros((h, w), np.uint8)
    if same_channel:
        ch0 = (extra & 0xFC) | nb | (aw << 1)
        return np.stack([ch0]), "ch0.bit0", "ch0.bit1"
    ch0 = (extra & 0xFE) | nb
    ch1 = (extra & 0xF0) | aw
    return np.stack([ch0, ch1]), "ch0.bit0", "ch1.bit0"


def main():
    rng = np.random.default_rng(118)
    made = []
    jpeg = os.path.join(CORPUS, "1555.007.jpg")
    if os.path.exists(jpeg):
        from PIL import Image

        page = np.asarray(Image.open(jpeg).convert("RGB"))
        crop = page[400:437, 300:403]  # print and paper, 103 x 37
        rgb = np.moveaxis(crop, 2, 0)
        # Foreground where the print is darker than the yellowed paper, as a segmenter
        # would mark it: below 0.6 of the page's median brightness.
        level = 0.6 * np.median(page.astype(int).sum(axis=2))
        dark = (crop.astype(int).sum(axis=2) < level).astype(np.uint8)
        aw = (rng.random(dark.shape) < 0.05).astype(np.uint8)
        chan = np.stack([(dark | (aw << 1)).astype(np.uint8)])
        made.append(case("1555.007.jpg crop, one channel", rgb, chan, "ch0.bit0", "ch0.bit1"))
    for name, h, w, nb_rate, aw_rate, same, noise in [
        ("random 29 x 37, one channel", 37, 29, 0.4, 0.1, True, True),
        ("random 13 x 20, two channels", 20, 13, 0.6, 0.2, False, True),
        ("dense 64 x 17", 17, 64, 0.9, 0.05, True, False),
        ("sparse 40 x 24", 24, 40, 0.05, 0.0, False, False),
        ("width 3", 11, 3, 0.5, 0.1, True, True),
        ("one line", 1, 16, 0.5, 0.0, True, False),
        ("two lines", 2, 16, 0.5, 0.0, True, False),
    ]:
        rgb = rng.integers(0, 256, (3, h, w), dtype=np.uint8)
        # Half the pixels near grey in chroma, so both chroma rules are met.
        grey = rng.random((h, w)) < 0.5
        rgb[1][grey] = rng.integers(118, 139, grey.sum())
        rgb[2][grey] = rng.integers(118, 139, grey.sum())
        chan, nb, aw = tags(rng, h, w, nb_rate, aw_rate, same, noise)
        made.append(case(name, rgb, chan, nb, aw))
    # Whole-byte values: nonBackgnd.yes is value 2 of channel 0, awBldWin.yes value 1 of
    # channel 1; other values of the channels are other tags.
    h, w = 16, 24
    rgb = rng.integers(0, 256, (3, h, w), dtype=np.uint8)
    chan = rng.integers(0, 4, (2, h, w), dtype=np.uint8)
    made.append(case("whole-byte values", rgb, chan, "ch0..val2", "ch1..val1"))
    # The first block of the band has no foreground: 128 there; the next two take theirs.
    rgb = np.full((3, 8, 24), 50, np.uint8)
    rgb[:, :, 8:] = 200
    chan = np.zeros((1, 8, 24), np.uint8)
    chan[0, 2, 10] = 1
    chan[0, 5, 20] = 1
    rgb[:, 5, 20] = [10, 20, 30]
    made.append(case("first block without foreground", rgb, chan, "ch0.bit0", "ch0.bit1"))
    # A block all foreground has nothing to fill, yet its means are the ones a following
    # block without foreground takes.
    rgb = rng.integers(0, 256, (3, 8, 48), dtype=np.uint8)
    chan = np.zeros((1, 8, 48), np.uint8)
    chan[0, 3, 2] = 1
    chan[0, :, 8:16] = 1
    chan[0, :, 24:32] = 1
    made.append(case("a full block's means carry on", rgb, chan, "ch0.bit0", "ch0.bit1"))
    # Both tags: never foreground.
    rgb = rng.integers(0, 256, (3, 9, 16), dtype=np.uint8)
    chan = np.full((1, 9, 16), 3, np.uint8)
    made.append(case("both tags everywhere", rgb, chan, "ch0.bit0", "ch0.bit1"))
    opcases.write(sys.argv[1], made)


if __name__ == "__main__":
    main()
