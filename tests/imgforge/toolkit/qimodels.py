"""NumPy models of the toolkit's plane operations, run by the toolkit tests.

Each command reads planes as raw little-endian float32 files (row after row, no padding)
and writes its result the same way, or as text where it says so:

  resize     IN W H OUT W2 H2          nearest sample at each result cell's centre
  upsample   IN W H OUT FACTOR         replication by floor(f (i + 1)) - floor(f i)
  downsample IN W H OUT FACTOR         centre sampling by the factor
  convert    IN W H OUT MATRIX         3 planes in, 3 (or 1) out, float64 products
  print      IN W H OUT CELL PREC TITLE   the plane as the toolkit prints it (text)
  loadtxt    TXT OUT                   numpy.loadtxt(delimiter=",") of a saved plane
"""
import sys

import numpy as np


def read(path, w, h, planes=1):
    return np.fromfile(path, dtype="<f4").reshape(planes, h, w) if planes > 1 else \
        np.fromfile(path, dtype="<f4").reshape(h, w)


def write(path, a):
    np.ascontiguousarray(a, dtype="<f4").tofile(path)


def centre_indices(n_in, n_out, f):
    idx = np.floor((np.arange(n_out, dtype=np.float64) + 0.5) * np.float64(f)).astype(np.int64)
    return np.minimum(idx, n_in - 1)


def resize(src, w2, h2):
    h, w = src.shape
    fx = np.float32(w) / np.float32(w2)
    fy = np.float32(h) / np.float32(h2)
    return src[centre_indices(h, h2, fy)][:, centre_indices(w, w2, fx)]


def upsample(src, f):
    f = np.float32(f)
    h, w = src.shape
    w2 = int(np.float32(f * np.float32(w)))
    h2 = int(np.float32(f * np.float32(h)))
    reps_x = [int(np.floor(f * np.float32(i + 1))) - int(np.floor(f * np.float32(i)))
              for i in range(w)]
    reps_y = [int(np.floor(f * np.float32(j + 1))) - int(np.floor(f * np.float32(j)))
              for j in range(h)]
    out = np.repeat(np.repeat(src, reps_y, axis=0), reps_x, axis=1)
    assert out.shape == (h2, w2), (out.shape, h2, w2)
    return out


def downsample(src, f):
    f = np.float32(f)
    h, w = src.shape
    inv = np.float32(1) / f
    w2 = int(np.float32(np.float32(w) * inv))
    h2 = int(np.float32(np.float32(h) * inv))
    return src[centre_indices(h, h2, f)][:, centre_indices(w, w2, f)]


MATRICES = {
    "rgb2yiq": [[0.299, 0.587, 0.114], [0.596, -0.275, -0.321], [0.212, -0.523, 0.311]],
    "yiq2rgb": [[1.0, 0.956, 0.621], [1.0, -0.272, -0.647], [1.0, -1.105, 1.702]],
    "rgb2gray": [[0.299, 0.587, 0.114]],
}


def convert(planes, name):
    # The toolkit keeps its matrices as float32; the products are float64.
    m = np.array(MATRICES[name], dtype=np.float32).astype(np.float64)
    return np.einsum("ij,jyx->iyx", m, planes.astype(np.float64))


def print_table(src, cell, prec, title):
    h, w = src.shape
    digits = max(0, min(prec, cell - 2))
    lines = []
    if title != "-":
        lines.append(title)
    lines.append("%*s|" % (cell, "#") + "".join("%*d|" % (cell, c) for c in range(1, w + 1)))
    rule = ("-" * cell + "+") * w + "-" * cell + "|"
    lines.append(rule)
    for r in range(h):
        lines.append("%*d|" % (cell, r + 1) +
                     "".join("%*.*f|" % (cell, digits, float(v)) for v in src[r]))
    lines.append(rule)
    return "\n".join(lines) + "\n"


def main(argv):
    cmd = argv[1]
    if cmd == "loadtxt":
        a = np.loadtxt(argv[2], delimiter=",", dtype=np.float64, ndmin=2)
        write(argv[3], a)
        print(a.shape[1], a.shape[0])
        return
    w, h = int(argv[3]), int(argv[4])
    out = argv[5]
    if cmd == "resize":
        write(out, resize(read(argv[2], w, h), int(argv[6]), int(argv[7])))
    elif cmd == "upsample":
        write(out, upsample(read(argv[2], w, h), float(argv[6])))
    elif cmd == "downsample":
        write(out, downsample(read(argv[2], w, h), float(argv[6])))
    elif cmd == "convert":
        np.ascontiguousarray(convert(read(argv[2], w, h, 3), argv[6]), dtype="<f8").tofile(out)
    elif cmd == "print":
        with open(out, "w") as f:
            f.write(print_table(read(argv[2], w, h), int(argv[6]), int(argv[7]), argv[8]))
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv)
