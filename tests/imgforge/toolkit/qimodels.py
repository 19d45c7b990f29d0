"""NumPy models of the toolkit's plane operations, run by the toolkit tests.

    qimodels.py CASES ANSWERS

Each case (tests/support/opcases.py) names its question in "kind". Planes go in block "in"
as little-endian float32 samples (row after row, no padding) of "w" x "h"; the answer adds
block "out", the same way or as text where it says so:

  resize      w2 h2               nearest sample at each result cell's centre
  upsample    factor              replication by floor(f (i + 1)) - floor(f i)
  downsample  factor              centre sampling by the factor
  convert     matrix              3 planes in, 3 (or 1) out, as float64 products
  print       cell prec [title]   the plane as the toolkit prints it (text)
  loadtxt                         numpy.loadtxt(delimiter=",") of the saved plane in block
                                  "text"; the answer's "w" and "h" are its shape
"""
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests" / "support"))
import opcases  # noqa: E402


def read(data, w, h, planes=1):
    a = np.frombuffer(data, dtype="<f4")
    return a.reshape(planes, h, w) if planes > 1 else a.reshape(h, w)


def floats(a, dtype="<f4"):
    return np.ascontiguousarray(a, dtype=dtype).tobytes()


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
    if title is not None:
        lines.append(title)
    lines.append("%*s|" % (cell, "#") + "".join("%*d|" % (cell, c) for c in range(1, w + 1)))
    rule = ("-" * cell + "+") * w + "-" * cell + "|"
    lines.append(rule)
    for r in range(h):
        lines.append("%*d|" % (cell, r + 1) +
                     "".join("%*.*f|" % (cell, digits, float(v)) for v in src[r]))
    lines.append(rule)
    return "\n".join(lines) + "\n"


def answer(case):
    kind = case["kind"]
    if kind == "loadtxt":
        a = np.loadtxt(case.data["text"].decode("ascii").splitlines(), delimiter=",", dtype=np.float64, ndmin=2)
        case.data["out"] = floats(a)
        case["w"], case["h"] = a.shape[1], a.shape[0]
        return
    w, h = case.number("w"), case.number("h")
    if kind == "resize":
        out = floats(resize(read(case.data["in"], w, h), case.number("w2"), case.number("h2")))
    elif kind == "upsample":
        out = floats(upsample(read(case.data["in"], w, h), float(case["factor"])))
    elif kind == "downsample":
        out = floats(downsample(read(case.data["in"], w, h), float(case["factor"])))
    elif kind == "convert":
        out = floats(convert(read(case.data["in"], w, h, 3), case["matrix"]), "<f8")
    elif kind == "print":
        out = print_table(read(case.data["in"], w, h), case.number("cell"), case.number("prec"),
                          case.get("title")).encode("utf-8")
    else:
        raise SystemExit("unknown kind " + kind)
    case.data["out"] = out


if __name__ == "__main__":
    opcases.answer_all(answer)
