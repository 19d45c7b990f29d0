#!/usr/bin/env python3
"""SciPy models of the toolkit's connected components and of the second blob test.

    concomp_model.py CASES ANSWERS

Each case (tests/support/opcases.py) names its question in "kind". Planes are blocks of
little-endian float32 samples (row after row, no padding) of "w" x "h". Components are
answered in block "boxes" as little-endian int32 rows (min x, max x, min y, max y, pixel
count), sorted.

  label   in w h threshold x0 x1 y0 y1
          8-connected components (scipy.ndimage.label, 3 x 3 structure) of the samples
          above threshold in columns x0..x1 and rows y0..y1, boxes relative to that area;
          for areas up to 40000 pixels also the toolkit's own pass followed pixel by
          pixel: "count", block "labels" (little-endian uint32 a pixel, row order) and
          block "table" (entries 0..count, after the final compression)
  corpus  image
          the sample scan in block "image" as a plane (block "ink": one byte a pixel, 1
          where ink, 0 elsewhere, of "w" x "h") and its components at 0.5
  step2   mask image w h
          the second blob test: block "out" is the image plane after it, "kept" the
          count of blobs kept
"""
import io
import sys
from pathlib import Path

import numpy as np
from scipy import ndimage

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests" / "support"))
import opcases  # noqa: E402

EIGHT = np.ones((3, 3), dtype=int)


def read(data, w, h):
    return np.frombuffer(data, dtype="<f4").reshape(h, w).copy()


def components(fg):
    labels, n = ndimage.label(fg, structure=EIGHT)
    rows = []
    for k, sl in enumerate(ndimage.find_objects(labels), start=1):
        ys, xs = sl
        count = int((labels[sl] == k).sum())
        rows.append((xs.start, xs.stop - 1, ys.start, ys.stop - 1, count))
    return sorted(rows)


def pixel_pass(fg):
    """The one pass in row order: W, N, NW, NE looked up through their roots, the first
    non-zero chosen and the others linked to it, then every entry set to its root."""
    h, w = fg.shape
    labels = np.zeros((h, w), dtype=np.uint32)
    table = [0]

    def root(v):
        while table[v] != v:
            v = table[v]
        return v

    for y in range(h):
        for x in range(w):
            if not fg[y, x]:
                continue
            near = [labels[y, x - 1] if x > 0 else 0,
                    labels[y - 1, x] if y > 0 else 0,
                    labels[y - 1, x - 1] if y > 0 and x > 0 else 0,
                    labels[y - 1, x + 1] if y > 0 and x + 1 < w else 0]
            roots = [root(int(v)) if v else 0 for v in near]
            found = [r for r in roots if r]
            if not found:
                table.append(len(table))
                labels[y, x] = len(table) - 1
                continue
            chosen = found[0]
            for r in found[1:]:
                if r != chosen:
                    table[r] = chosen
            labels[y, x] = chosen
    table = [root(v) for v in range(len(table))]
    return len(table) - 1, labels, np.array(table, dtype="<u4")


def boxes(rows):
    return np.array(rows, dtype="<i4").reshape(-1, 5).tobytes()


def box(sel):
    ys, xs = np.nonzero(sel)
    return xs.min(), xs.max(), ys.min(), ys.max(), len(xs)


def step2(mask, image):
    """The second blob test as the toolkit describes it, one mask blob after another."""
    h, w = mask.shape
    m = min(w, h)
    mlabels, mcount = ndimage.label(mask > np.float32(0.1), structure=EIGHT)
    keep = np.zeros(mask.shape, dtype=bool)
    kept = 0
    for r in range(1, mcount + 1):
        own = mlabels == r
        x0, x1, y0, y1, count = box(own)
        bw, bh = x1 - x0 + 1, y1 - y0 + 1
        ax0, ax1 = max(0, x0 - 2 * bw), min(w - 1, x1 + 2 * bw)
        ay0, ay1 = max(0, y0 - 2 * bh), min(h - 1, y1 + 2 * bh)
        total = float(mask[own].astype(np.float64).sum())
        threshold = np.float32(total * 0.25 / count)
        sub = image[ay0:ay1 + 1, ax0:ax1 + 1]
        ilabels, icount = ndimage.label(sub > threshold, structure=EIGHT)
        inside = own[ay0:ay1 + 1, ax0:ax1 + 1] & (ilabels > 0)
        votes = np.bincount(ilabels[inside], minlength=icount + 1)
        if icount == 0 or votes.max() == 0:
            continue
        winner = int(np.argmax(votes))  # the first of equals: scipy numbers in raster order
        wx0, wx1, wy0, wy1, wcount = box(ilabels == winner)
        ww, wh = wx1 - wx0 + 1, wy1 - wy0 + 1
        ok = (0.005 * m < ww < 0.1 * m and 0.005 * m < wh < 0.1 * m and ww <= 2 * wh and wh <= 2 * ww
              and wcount / (ww * wh) > 0.25 and count / wcount > 0.25)
        if ok:
            kept += 1
            keep[ay0:ay1 + 1, ax0:ax1 + 1] |= ilabels == winner
    out = image.copy()
    out[~keep] = 0
    return out, kept


def answer(case):
    kind, d = case["kind"], case.data
    if kind == "label":
        plane = read(d["in"], case.number("w"), case.number("h"))
        t = np.float32(float(case["threshold"]))
        x0, x1, y0, y1 = (case.number(k) for k in ("x0", "x1", "y0", "y1"))
        fg = plane[y0:y1 + 1, x0:x1 + 1] > t
        d["boxes"] = boxes(components(fg))
        if fg.size <= 40000:
            count, labels, table = pixel_pass(fg)
            case["count"] = count
            d["labels"] = labels.astype("<u4").tobytes()
            d["table"] = table.tobytes()
    elif kind == "corpus":
        from PIL import Image
        page = np.asarray(Image.open(io.BytesIO(d["image"])).convert("L"))
        ink = (page < 128).astype(np.uint8)
        case["w"], case["h"] = ink.shape[1], ink.shape[0]
        d["ink"] = ink.tobytes()
        d["boxes"] = boxes(components(ink > 0))
    elif kind == "step2":
        w, h = case.number("w"), case.number("h")
        out, kept = step2(read(d["mask"], w, h), read(d["image"], w, h))
        d["out"] = np.ascontiguousarray(out, dtype="<f4").tobytes()
        case["kept"] = kept
    else:
        raise SystemExit("unknown kind " + kind)


if __name__ == "__main__":
    opcases.answer_all(answer)
