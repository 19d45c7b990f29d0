#!/usr/bin/env python3
"""Judges the JBIG2 segment writers' streams: jbig2dec decodes, NumPy paints the model.

  jbt_segenc_model.py CASES ANSWERS

Each case (tests/support/opcases.py) names its question in "kind":
  judge   decodes block "jb2" (an embedded stream; block "glob" first when there is one)
          with jbig2dec -e -v3 and compares its pages with the pages that the model lines
          of block "model" describe. The answer adds "verdict" ("agrees", or the first
          difference) and "pages". Any jbig2dec line that warns or errs fails the case.
  glyphs  finds the 8-connected components of the P4 page in block "page" and groups them
          byte for byte into classes; the answer adds block "glyphs": "page W H", then
          "class W H HEX" per class and "inst CLASS X Y" per component (top left), classes
          in order of first appearance.

Model lines (HEX: rows packed 8 pixels a byte, first pixel in the top bit):
  page W H                   starts the next page
  pbm NAME                   starts the next page as the P4 page in the case's block NAME
  sym ID W H HEX             a symbol
  place ID X Y               symbol ID with its top left at (X, Y), ORed
  bitmap X Y W H HEX         a bitmap ORed at (X, Y)
  pattern W H HEX            the next pattern of the halftone dictionary
  halftone RX RY RW RH GW GH HGX HGY HRX HRY V...   a halftone region (T.88 6.6.5), OR
"""
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np
from scipy import ndimage

sys.path.insert(0, str(Path(__file__).resolve().parents[5] / "tests" / "support"))
import opcases  # noqa: E402


def unpack(w, h, hexbits):
    stride = (w + 7) // 8
    raw = np.frombuffer(bytes.fromhex(hexbits), dtype=np.uint8).reshape(h, stride)
    return np.unpackbits(raw, axis=1)[:, :w]


def read_pbms(data):
    """Every page of P4 images one after the other (bytes)."""
    pages, at = [], 0
    while at < len(data):
        page, at = read_pbm_at(data, at)
        pages.append(page)
    return pages


def read_pbm(data):
    return read_pbms(data)[0]


def jbig2dec(streams):
    """jbig2dec's pages of the streams (bytes, in order) and its complaints, or None."""
    with tempfile.TemporaryDirectory() as d:
        paths = []
        for k, stream in enumerate(streams):
            paths.append(os.path.join(d, "in%d.jb2" % k))
            with open(paths[-1], "wb") as f:
                f.write(stream)
        out = os.path.join(d, "out.pbm")
        run = subprocess.run(["jbig2dec", "-e", "-v3", "-t", "pbm", "-o", out] + paths,
                             capture_output=True, text=True)
        said = run.stdout + run.stderr
        bad = [l for l in said.splitlines() if any(k in l for k in ("WARNING", "FATAL", "ERROR"))]
        if run.returncode != 0 or bad:
            return None, f"jbig2dec: {run.returncode} {' | '.join(bad)[:400]}"
        return (open(out, "rb").read() if os.path.exists(out) else b""), None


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


def paint(lines, blocks):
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
            page = read_pbm(blocks[f[1]]).copy()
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


def judge(case):
    streams = ([case.data["glob"]] if "glob" in case.data else []) + [case.data["jb2"]]
    decoded, complaint = jbig2dec(streams)
    if complaint:
        return complaint
    models = paint(case.data["model"].decode("ascii").splitlines(), case.data)
    pages = read_pbms(decoded)
    if len(pages) != len(models):
        return f"{len(pages)} pages against {len(models)}"
    for k, (got, model) in enumerate(zip(pages, models)):
        if got.shape != model.shape:
            return f"page {k + 1}: size {got.shape} against {model.shape}"
        diff = np.argwhere(got != model)
        if len(diff):
            y, x = diff[0]
            return f"page {k + 1}: pixel {x},{y} is {got[y, x]}, model {model[y, x]} ({len(diff)} differ)"
    case["pages"] = len(models)
    return "agrees"


def glyphs(data):
    page = read_pbm(data)
    labels, count = ndimage.label(page, structure=np.ones((3, 3), dtype=int))
    classes = {}
    insts = []
    for k, box in enumerate(ndimage.find_objects(labels), start=1):
        own = (labels[box] == k).astype(np.uint8)
        h, w = own.shape
        key = (w, h, np.packbits(own, axis=1).tobytes().hex())
        if key not in classes:
            classes[key] = len(classes)
        insts.append((classes[key], box[1].start, box[0].start))
    lines = [f"page {page.shape[1]} {page.shape[0]}"]
    lines += [f"class {w} {h} {hexbits}" for (w, h, hexbits), _ in sorted(classes.items(), key=lambda kv: kv[1])]
    lines += [f"inst {c} {x} {y}" for c, x, y in insts]
    return "".join(line + "\n" for line in lines).encode("ascii")


def main():
    cases = opcases.read(sys.argv[1])
    for case in cases:
        if case["kind"] == "glyphs":
            case.data["glyphs"] = glyphs(case.data["page"])
        else:
            case["verdict"] = judge(case)
    opcases.write(sys.argv[2], cases)


if __name__ == "__main__":
    main()
