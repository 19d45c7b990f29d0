#!/usr/bin/env python3
"""Judges what a reader-to-writer chain of the chain runner wrote, against its source page.

  chain_judge.py SOURCE OUTPUT

The source's pixels are those an independent decoder gives: Pillow (libtiff) for a TIFF,
djpeg -nosmooth for a JPEG (the engine's reader does not smooth chroma). The output is
checked by its format's own tool first (tiffinfo -D, djpeg, qpdf --check and pdfimages),
then decoded independently and compared: lossless outputs equal the source sample for
sample, a JPEG output stays within a PSNR bound of it. Exit 0 when accepted; otherwise the
reason on standard error and exit 1.
"""
import io
import math
import os
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import intfile  # noqa: E402

JPEG_MIN_PSNR_DB = 30.0


def tool(args, what):
    r = subprocess.run(args, capture_output=True)
    if r.returncode != 0:
        raise ValueError("%s failed (%d): %s" % (what, r.returncode, r.stderr.decode(errors="replace")[:400]))
    return r


def as_array(img):
    """Samples as 8-bit arrays: bilevel as 0 (black) and 255, grey as 2-D, colour as RGB."""
    if img.mode == "1":
        img = img.convert("L")
    elif img.mode not in ("L", "RGB"):
        img = img.convert("RGB")
    return np.asarray(img, dtype=np.uint8)


def source_pixels(path):
    if path.lower().endswith((".jpg", ".jpeg")):
        r = tool(["djpeg", "-nosmooth", "-pnm", path], "djpeg of the source")
        return as_array(Image.open(io.BytesIO(r.stdout))), False
    img = Image.open(path)
    return as_array(img), img.mode == "1"


def output_pixels(path, work):
    ext = os.path.splitext(path)[1].lower()
    if ext in (".tif", ".tiff"):
        r = tool(["tiffinfo", "-D", path], "tiffinfo -D")
        if b"Error" in r.stderr or b"Warning" in r.stderr:
            raise ValueError("tiffinfo -D: " + r.stderr.decode(errors="replace")[:400])
        return as_array(Image.open(path)), True
    if ext in (".jpg", ".jpeg"):
        r = tool(["djpeg", "-nosmooth", "-pnm", path], "djpeg")
        if r.stderr:
            raise ValueError("djpeg warns: " + r.stderr.decode(errors="replace")[:400])
        return as_array(Image.open(io.BytesIO(r.stdout))), False
    if ext == ".pdf":
        tool(["qpdf", "--check", path], "qpdf --check")
        prefix = os.path.join(work, "img")
        tool(["pdfimages", path, prefix], "pdfimages")
        images = sorted(f for f in os.listdir(work) if f.startswith("img"))
        if len(images) != 1:
            raise ValueError("pdfimages found %d images, expected 1" % len(images))
        return as_array(Image.open(os.path.join(work, images[0]))), True
    if ext == ".int":
        img = intfile.read_file(path)
        if img.parts[1] or img.parts[2] or len(set(img.bits)) != 1 or img.bits[0] not in (1, 8):
            raise ValueError("unexpected internal layout: parts %s bits %s" % (img.parts, img.bits))
        mode = {(1, 1): "1", (1, 8): "L", (3, 8): "RGB"}.get((img.parts[0], img.bits[0]))
        if mode is None or (img.parts[0] > 1 and img.interleave != "pixel"):
            raise ValueError("unexpected internal layout: parts %s interleave %s" % (img.parts, img.interleave))
        return as_array(Image.frombytes(mode, (img.pixels, img.scanlines), img.data)), True
    raise ValueError("no judge for " + ext)


def judge(source, output):
    want, bilevel = source_pixels(source)
    with tempfile.TemporaryDirectory() as work:
        got, lossless = output_pixels(output, work)
    if got.ndim == 3 and want.ndim == 2:
        # A grey page may be written in colour; all three channels must be the grey.
        if not (np.array_equal(got[..., 0], got[..., 1]) and np.array_equal(got[..., 0], got[..., 2])):
            raise ValueError("a grey source came out in colour")
        got = got[..., 0]
    if got.shape != want.shape:
        raise ValueError("shape %s, source %s" % (got.shape, want.shape))
    if lossless:
        diff = np.count_nonzero(got != want)
        if diff:
            raise ValueError("%d samples differ from the source" % diff)
        return
    mse = np.mean((got.astype(np.float64) - want.astype(np.float64)) ** 2)
    psnr = math.inf if mse == 0 else 10 * math.log10(255.0 ** 2 / mse)
    # A bilevel page through JPEG rings at every edge; grey and colour pages stay close.
    bound = 15.0 if bilevel else JPEG_MIN_PSNR_DB
    if psnr < bound:
        raise ValueError("PSNR %.2f dB below %.1f" % (psnr, bound))


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        judge(argv[1], argv[2])
    except ValueError as e:
        print("%s: %s" % (argv[2], e), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
