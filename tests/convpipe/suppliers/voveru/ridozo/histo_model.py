"""NumPy model of the bit-level library's histograms.

Usage: histo_model.py PIXELS MINIMUM MAXIMUM WINDOW RAW_FILE SMOOTH_FILE

PIXELS holds one unsigned byte per pixel. RAW_FILE and SMOOTH_FILE are the library's
text dumps of the counts and of their moving average over WINDOW bins. The model counts
with numpy.bincount, averages with edge bins repeated (numpy.pad, mode "edge"), checks
the dumps' header and lines, and exits 0 when both agree.
"""
import sys

import numpy as np


def read_dump(path):
    with open(path, "rb") as f:
        text = f.read().decode("ascii")
    header = "#\n#\tHistogram: %s\n#\n\n" % path
    if not text.startswith(header):
        sys.exit("bad header in %s: %r" % (path, text[:80]))
    values, counts = [], []
    for line in text[len(header):].split("\n")[:-1]:
        v, c = line.split("\t")
        values.append(int(v))
        counts.append(int(c))
    if not text.endswith("\n"):
        sys.exit("last line of %s not ended" % path)
    return np.array(values), np.array(counts, dtype=np.int64)


def main():
    pixels_path, lo, hi, window, raw_path, smooth_path = sys.argv[1:]
    lo, hi, window = int(lo), int(hi), int(window)
    pixels = np.fromfile(pixels_path, dtype=np.uint8).astype(np.int64)
    counts = np.bincount(pixels, minlength=256)[lo:hi + 1]
    # Values outside the range are not counted by the caller either.
    b = window // 2
    a = b if window % 2 else b - 1
    padded = np.pad(counts, (a, b), mode="edge")
    sums = np.convolve(padded, np.ones(window, dtype=np.int64), mode="valid")
    smooth = sums // window

    ok = True
    for path, want in ((raw_path, counts), (smooth_path, smooth)):
        values, got = read_dump(path)
        if not np.array_equal(values, np.arange(lo, hi + 1)):
            print("%s: values are not %d..%d" % (path, lo, hi))
            ok = False
        elif not np.array_equal(got, want):
            bad = np.nonzero(got != want)[0][:5]
            print("%s: differs at values %s: got %s want %s"
                  % (path, values[bad], got[bad], want[bad]))
            ok = False
    sys.exit(0 if ok else 1)


main()
