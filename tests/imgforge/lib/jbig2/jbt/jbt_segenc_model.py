#!/usr/bin/env python3
"""Judges the JBIG2 segment writers' streams: jbig2dec decodes, NumPy paints the model.

  jbt_segenc_model.py judge DIR
      For every DIR/NAME.txt: decodes DIR/NAME.jb2 (embedded stream; DIR/NAME.glob first
      when present) with jbig2dec -e -v3 and compares its pages with the models that
      NAME.txt describes. Prints "ok FILES PAGES" or the first difference. Any jbig2dec line that warns
      or errs fails the case.
  jbt_segenc_model.py glyphs PBM OUT
      Finds the 8-connected components of a P4 page and groups them byte for byte into
      classes; writes OUT: "page W H", then "class W H HEX" per class and "inst CLASS X Y"
      per component (top left), classes in order of first appearance.

Model lines (HEX: rows packed 8 pixels a byte, first pixel in the top bit):
  page W H                   starts the next page
  pbm FILE                   starts the next page as the P4 page in FILE (beside NAME.txt)
  sym ID W H HEX             a symbol
  place ID X Y               symbol ID with its top left at (X, Y), ORed
  bitmap X Y W H HEX         a bitmap ORed at (X, Y)
  pattern W H HEX            the next pattern of the halftone dictionary
  halftone RX RY RW RH GW GH HGX HGY HRX HRY V...   a halftone region (T.88 6.6.5), OR
"""
import os
import subprocess
import sys

import numpy as np
from scipy import ndimage


def unpack(w, h, hexbits):
    stride = (w + 7) // 8
    raw = np.frombuffer(bytes.fromhex(hexbits), dtype=np.uint8).reshape(h, stride)
    return np.unpackbits(raw, axis=1)[:, :w]


def read_pbms(path):
    """Every page of a file of P4 images one after the other."""
    data, pages, at = open(path, "rb").read(), [], 0
    while at < len(data):
        page, at = read_pbm_at(data, at)
        pages.append(page)
    return pages


def read_pbm(path):
    return read_pbms(path)[0]


def read_pbm_at(data, at):
    fields, i = [], at + 2
    while len(fields) < 2:
        while data[i:i + 1].isspace():
            i += 1
        j = i
        while data[j:j + 1].isdigit():
            j += 1
        fields.append(int(data[i:j]))
        i = j
    i += 1
    w, h = fields
    stride = (w + 7) // 8
    raw = np.frombuffer(data[i:i + stride * h], dtype=np.uint8).reshape(h, stride)
    return np.unpackbits(raw, axis=1)[:, :w], i + stride * h


def or_into(page, bits, x, y):
    h, w = bits.shape
    x0, y0 = max(x, 0), max(y, 0)
    x1, y1 = min(x + w, page.shape[1]), min(y + h, page.shape[0])
    if x0 < x1 and y0 < y1:
        page[y0:y1, x0:x1] |= bits[y0 - y:y1 - y, x0 - x:x1 - x]


def paint(lines, folder):
    """The pages the model lines describe (each "page" or "pbm" line starts one)."""
    pages, page, syms, patterns = [], None, {}, []
    for line in lines:
        f = line.split()
        if not f:
            continue
        if f[0] == "page":
            page = np.zeros((int(f[2]), int(f[1])), dtype=np.uint8)
            pages.append(page)
            syms, patterns = {}, []
        elif f[0] == "pbm":
            page = read_pbm(os.path.join(folder, f[1])).copy()
            pages.append(page)
            syms, patterns = {}, []
        elif f[0] == "sym":
            syms[f[1]] = unpack(int(f[2]), int(f[3]), f[4] if len(f) > 4 else "")
        elif f[0] == "place":
            or_into(page, syms[f[1]], int(f[2]), int(f[3]))
        elif f[0] == "bitmap":
            or_into(page, unpack(int(f[3]), int(f[4]), f[5]), int(f[1]), int(f[2]))
        elif f[0] == "pattern":
            patterns.append(unpack(int(f[1]), int(f[2]), f[3]))
        elif f[0] == "halftone":
            rx, ry, rw, rh, gw, gh, hgx, hgy, hrx, hry = map(int, f[1:11])
            vals = list(map(int, f[11:]))
            region = np.zeros((rh, rw), dtype=np.uint8)
            for mg in range(gh):
                for ng in range(gw):
                    x = (hgx + mg * hry + ng * hrx) >> 8
                    y = (hgy + mg * hrx - ng * hry) >> 8
                    or_into(region, patterns[vals[mg * gw + ng]], x, y)
            or_into(page, region, rx, ry)
    return pages


def judge(folder):
    names = sorted(n[:-4] for n in os.listdir(folder) if n.endswith(".txt"))
    total = 0
    for name in names:
        base = os.path.join(folder, name)
        out = base + ".pbm"
        cmd = ["jbig2dec", "-e", "-v3", "-t", "pbm", "-o", out]
        if os.path.exists(base + ".glob"):
            cmd.append(base + ".glob")
        cmd.append(base + ".jb2")
        run = subprocess.run(cmd, capture_output=True, text=True)
        said = run.stdout + run.stderr
        if run.returncode != 0 or any(k in said for k in ("WARNING", "FATAL", "ERROR")):
            bad = [l for l in said.splitlines() if any(k in l for k in ("WARNING", "FATAL", "ERROR"))]
            print(f"{name}: jbig2dec: {run.returncode} {' | '.join(bad)[:400]}")
            return 1
        models = paint(open(base + ".txt").read().splitlines(), folder)
        pages = read_pbms(out) if os.path.exists(out) else []
        if len(pages) != len(models):
            print(f"{name}: {len(pages)} pages against {len(models)}")
            return 1
        for k, (got, model) in enumerate(zip(pages, models)):
            if got.shape != model.shape:
                print(f"{name} page {k + 1}: size {got.shape} against {model.shape}")
                return 1
            diff = np.argwhere(got != model)
            if len(diff):
                y, x = diff[0]
                print(f"{name} page {k + 1}: pixel {x},{y} is {got[y, x]}, model {model[y, x]}"
                      f" ({len(diff)} differ)")
                return 1
        total += len(models)
    print(f"ok {len(names)} {total}")
    return 0


def glyphs(pbm, out):
    page = read_pbm(pbm)
    labels, count = ndimage.label(page, structure=np.ones((3, 3), dtype=int))
    classes, lines = {}, []
    insts = []
    for k, box in enumerate(ndimage.find_objects(labels), start=1):
        own = (labels[box] == k).astype(np.uint8)
        h, w = own.shape
        key = (w, h, np.packbits(own, axis=1).tobytes().hex())
        if key not in classes:
            classes[key] = len(classes)
        insts.append((classes[key], box[1].start, box[0].start))
    with open(out, "w") as f:
        f.write(f"page {page.shape[1]} {page.shape[0]}\n")
        for (w, h, hexbits), _ in sorted(classes.items(), key=lambda kv: kv[1]):
            f.write(f"class {w} {h} {hexbits}\n")
        for c, x, y in insts:
            f.write(f"inst {c} {x} {y}\n")
    return 0


if __name__ == "__main__":
    if sys.argv[1] == "judge":
        sys.exit(judge(sys.argv[2]))
    sys.exit(glyphs(sys.argv[2], sys.argv[3]))
