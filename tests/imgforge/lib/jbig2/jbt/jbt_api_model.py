#!/usr/bin/env python3
"""Judges the token-compression handle's streams with jbig2dec and NumPy.

  jbt_api_model.py judge DIR
      For every DIR/NAME.jb2 (an embedded stream: a section's dictionary block, then one
      page's position block) with DIR/NAME.ref.pbm (the source page) and DIR/NAME.mode
      ("lossless", or "lossy SHARE"): jbig2dec -e -v3 decodes it into DIR/NAME.out.pbm;
      any WARNING, ERROR or FATAL line fails the case. Lossless: the page must equal its
      source. Lossy: at most SHARE of the pixels may differ, and the difference opened by a
      3 x 3 square must be empty (no error spot of 3 x 3 pixels or more).
      Prints "ok FILES" and the largest lossy share in parts per million, or the first
      failure.
"""
import os
import subprocess
import sys

import numpy as np
from scipy import ndimage

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from jbt_segenc_model import read_pbms  # noqa: E402


def judge(folder):
    names = sorted(n[:-4] for n in os.listdir(folder) if n.endswith(".jb2"))
    worst = 0
    for name in names:
        base = os.path.join(folder, name)
        out = base + ".out.pbm"
        run = subprocess.run(["jbig2dec", "-e", "-v3", "-t", "pbm", "-o", out, base + ".jb2"],
                             capture_output=True, text=True)
        said = run.stdout + run.stderr
        bad = [l for l in said.splitlines() if any(k in l for k in ("WARNING", "FATAL", "ERROR"))]
        if run.returncode != 0 or bad:
            print(f"{name}: jbig2dec: {run.returncode} {' | '.join(bad)[:400]}")
            return 1
        got = read_pbms(out)
        want = read_pbms(base + ".ref.pbm")[0]
        if len(got) != 1 or got[0].shape != want.shape:
            print(f"{name}: {len(got)} pages, first {got[0].shape if got else None} against {want.shape}")
            return 1
        diff = got[0] != want
        mode = open(base + ".mode").read().split()
        if mode[0] == "lossless":
            if diff.any():
                y, x = np.argwhere(diff)[0]
                print(f"{name}: pixel {x},{y} differs ({int(diff.sum())} differ)")
                return 1
            continue
        share = diff.sum() / diff.size
        worst = max(worst, share)
        if share > float(mode[1]):
            print(f"{name}: {100 * share:.3f} % of the pixels differ")
            return 1
        opened = ndimage.binary_opening(diff, structure=np.ones((3, 3), dtype=bool))
        if opened.any():
            y, x = np.argwhere(opened)[0]
            print(f"{name}: a 3 x 3 error spot at {x},{y}")
            return 1
    print(f"ok {len(names)} {int(worst * 1e6)}")
    return 0


if __name__ == "__main__":
    sys.exit(judge(sys.argv[2]))
