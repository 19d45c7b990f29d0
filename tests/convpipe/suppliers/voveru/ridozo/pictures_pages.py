#!/usr/bin/python3
"""Pages and models of the picture-extraction tests (Pillow, NumPy, scipy.ndimage).

  pictures_pages.py bits OUT W H ITEM...
      a 300 dpi 1-bit page, W x H bytes (1 black), built from the items below.
  pictures_pages.py grey OUT W H ITEM...
      the same page as grey (0 black, 255 white) blurred by a Gaussian of sigma 1; items
      "light" keep their own grey value before the blur.
  pictures_pages.py greyscan IMAGE OUT
      a 1-bit sample scan as grey, blurred by sigma 1: width and height (two little-endian
      int32), then W x H bytes.
  pictures_pages.py bounded OUT W H SEED
      random horizontal strokes H and vertical strokes V, then the model of the pixels of H
      between two crossings with V along their row OR those of V between two crossings with
      H along their column: three planes of W x H bytes.
  pictures_pages.py dilate IN OUT W H K
      W x H bytes dilated by a K x K square (pixels outside count as clear).

Items (comma-separated numbers after the colon):
  photo:x,y,w,h,seed        a smooth scene dithered to dots (Floyd-Steinberg)
  light:x,y,w,h,seed,value  the same dots at grey value `value` (grey pages only)
  text:x,y,w,h,seed         DejaVu Sans text, 10 pt lines
  wtext:x,y,w,h,seed        the same text in white, cut out of what is drawn below it
  grid:x,y,w,h,step,thick[,value]  a table: rules `thick` wide every `step` pixels, both
                            ways, of grey `value` (0)
  frame:x,y,w,h,thick       a rectangle's outline, `thick` wide, drawn inwards
  dots:x,y,w,h,pitch,size   a regular screen: size x size black dots every pitch pixels
  clear:x,y,w,h             white
  solid:x,y,w,h             black
"""
import os
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFont
from scipy import ndimage

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import halftone_pages  # noqa: E402

FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


def draw_items(w, h, items):
    """Returns the page's ink (bool) and its grey values (255 where no ink)."""
    ink = np.zeros((h, w), dtype=bool)
    value = np.zeros((h, w), dtype=np.uint8)
    for item in items:
        kind, _, args = item.partition(":")
        a = [int(v) for v in args.split(",")] if args else []
        if kind in ("photo", "light"):
            x, y, pw, ph, seed = a[:5]
            rng = np.random.default_rng(seed)
            dots = ~np.array(halftone_pages.scene(pw, ph, rng).convert("1"), dtype=bool)
            ink[y:y + ph, x:x + pw] = dots
            value[y:y + ph, x:x + pw] = a[5] if kind == "light" else 0
        elif kind in ("text", "wtext"):
            x, y, tw, th, seed = a
            img = Image.new("L", (w, h), 255)
            draw = ImageDraw.Draw(img)
            halftone_pages.text_block(draw, ImageFont.truetype(FONT, 42), x, y, x + tw, y + th,
                                      np.random.default_rng(seed))
            t = np.array(img) < 128
            if kind == "wtext":
                ink &= ~t
            else:
                ink |= t
                value[t] = 0
        elif kind == "grid":
            x, y, gw, gh, step, thick = a[:6]
            shade = a[6] if len(a) > 6 else 0
            for k in range(0, gw, step):
                ink[y:y + gh, x + k:x + min(k + thick, gw)] = True
            for k in range(0, gh, step):
                ink[y + k:y + min(k + thick, gh), x:x + gw] = True
            value[y:y + gh, x:x + gw][ink[y:y + gh, x:x + gw]] = shade
        elif kind == "frame":
            x, y, fw, fh, t = a
            for sl in (np.s_[y:y + t, x:x + fw], np.s_[y + fh - t:y + fh, x:x + fw],
                       np.s_[y:y + fh, x:x + t], np.s_[y:y + fh, x + fw - t:x + fw]):
                ink[sl] = True
                value[sl] = 0
        elif kind == "dots":
            x, y, dw, dh, pitch, size = a
            yy, xx = np.mgrid[0:dh, 0:dw]
            d = ((yy % pitch) < size) & ((xx % pitch) < size)
            ink[y:y + dh, x:x + dw] = d
            value[y:y + dh, x:x + dw] = 0
        elif kind == "clear":
            x, y, cw, ch = a
            ink[y:y + ch, x:x + cw] = False
        elif kind == "solid":
            x, y, sw, sh = a
            ink[y:y + sh, x:x + sw] = True
            value[y:y + sh, x:x + sw] = 0
        else:
            sys.exit("unknown item " + item)
    return ink, value


def blur(grey):
    return np.clip(np.rint(ndimage.gaussian_filter(grey.astype(np.float64), 1.0)), 0, 255).astype(np.uint8)


def grey_page(w, h, items):
    ink, value = draw_items(w, h, items)
    return blur(np.where(ink, value, 255).astype(np.uint8))


def bounded_model(hl, vl):
    def along_rows(line, cross):
        out = np.zeros_like(line)
        for r in range(line.shape[0]):
            row, c = line[r], cross[r]
            x = 0
            while x < row.size:
                if not row[x]:
                    x += 1
                    continue
                e = x
                while e < row.size and row[e]:
                    e += 1
                hits = np.flatnonzero(c[x:e])
                if hits.size:
                    out[r, x + hits[0]:x + hits[-1] + 1] = True
                x = e
        return out
    cross = hl & vl
    return along_rows(hl, cross) | along_rows(vl.T, cross.T).T


def bounded(out, w, h, seed):
    rng = np.random.default_rng(seed)
    hl = np.zeros((h, w), dtype=bool)
    vl = np.zeros((h, w), dtype=bool)
    for _ in range(w * h // 400):
        y, x, n = rng.integers(h), rng.integers(w), rng.integers(3, w // 2)
        hl[y, x:x + n] = True
        y, x, n = rng.integers(h), rng.integers(w), rng.integers(3, h // 2)
        vl[y:y + n, x] = True
    with open(out, "wb") as f:
        for plane in (hl, vl, bounded_model(hl, vl)):
            f.write(plane.astype(np.uint8).tobytes())


def main(a):
    if a[0] in ("bits", "grey"):
        out, w, h = a[1], int(a[2]), int(a[3])
        if a[0] == "bits":
            draw_items(w, h, a[4:])[0].astype(np.uint8).tofile(out)
        else:
            grey_page(w, h, a[4:]).tofile(out)
    elif a[0] == "greyscan":
        im = Image.open(a[1]).convert("1")
        ink = ~np.array(im, dtype=bool)
        grey = blur(np.where(ink, 0, 255).astype(np.uint8))
        with open(a[2], "wb") as f:
            f.write(np.array([grey.shape[1], grey.shape[0]], "<i4").tobytes())
            f.write(grey.tobytes())
    elif a[0] == "bounded":
        bounded(a[1], int(a[2]), int(a[3]), int(a[4]))
    elif a[0] == "dilate":
        w, h, k = int(a[3]), int(a[4]), int(a[5])
        m = np.fromfile(a[1], dtype=np.uint8).reshape(h, w) != 0
        ndimage.binary_dilation(m, structure=np.ones((k, k), dtype=bool)).astype(np.uint8).tofile(a[2])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
