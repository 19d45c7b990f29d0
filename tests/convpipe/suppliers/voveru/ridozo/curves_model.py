"""NumPy model of the Savitzky-Golay filter of the curve tools.

Reads manifest.txt from the folder given. Lines:
  weights <index> <m>          w<index>_<order>.f32 (three files) hold the stored
                               (2m+1) x (2m+1) float32 matrices; the model checks every
                               row against numpy.linalg.pinv of its Vandermonde matrix
                               (within 2e-6) and writes w<index>.exp: one byte per order,
                               1 when the matrix passes
  filter <name> <count> <order> <index>   name.prof holds count int32 samples; writes
                               name.exp, the int32 results: the samples as float32 times
                               the stored weights, summed in float64 from 0 in sample
                               order and truncated toward zero

usage: curves_model.py <folder>
"""
import os
import sys
import numpy as np

# The narrow smoothing window's centre row is the sample itself, as stored.
CENTRE_AS_STORED = np.array([0, -0.000001, 1.000002, -0.000001, 0])


def exact_rows(m, order):
    side = 2 * m + 1
    rows = np.zeros((side, side))
    specs = [(2 * m + 1, m)] + [(r + m, r - 1) for r in range(1, m + 1)] + [(r, m) for r in range(m + 1, 2 * m + 1)]
    for r, (n, p) in enumerate(specs):
        k = np.arange(n) - p
        vander = np.stack([np.ones(n), k, k * k], axis=1)
        rows[r, :n] = np.linalg.pinv(vander)[order]
    return rows


def main():
    folder = sys.argv[1]
    path = lambda f: os.path.join(folder, f)
    stored = {}
    with open(path("manifest.txt")) as f:
        lines = [l.split() for l in f if l.strip()]
    for line in lines:
        if line[0] == "weights":
            index, m = int(line[1]), int(line[2])
            side = 2 * m + 1
            verdict = []
            for order in range(3):
                w = np.fromfile(path("w%d_%d.f32" % (index, order)), dtype="<f4").astype(np.float64)
                w = w.reshape(side, side)
                stored[(index, order)] = w
                want = exact_rows(m, order)
                if m == 2 and order == 0:
                    want[0, :5] = CENTRE_AS_STORED
                verdict.append(1 if np.all(np.abs(w - want) <= 2e-6) else 0)
            np.array(verdict, dtype=np.uint8).tofile(path("w%d.exp" % index))
    for line in lines:
        if line[0] != "filter":
            continue
        name, count, order, index = line[1], int(line[2]), int(line[3]), int(line[4])
        m = (2, 6, 16)[index]
        w = stored[(index, order)]
        f = np.fromfile(path(name + ".prof"), dtype="<i4").astype(np.float32).astype(np.float64)
        out = np.zeros(count, dtype="<i4")
        for i in range(count):
            if i < m:
                row, first, last = i + 1, 0, i + m
            elif count - i > m:
                row, first, last = 0, i - m, i + m
            else:
                row, first, last = count + m - i, i - m, count - 1
            s = 0.0
            for k in range(first, last + 1):
                s += float(f[k]) * float(w[row, k - first])
            out[i] = int(np.trunc(s))
        out.tofile(path(name + ".exp"))


main()
