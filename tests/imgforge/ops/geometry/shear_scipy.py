"""SciPy's judgement of a shear: affine_transform(order=1) of the same shift per row.

Usage: shear_scipy.py CASES OUT. Each case (tests/support/opcases.py) gives "width",
"height" and "tangent" with 8-bit rows in block "in". The model writes "out", the reference
image as 8-bit rows of the sheared width, each row the input read at x - e(y), with e as the
shear's shift (a * y for a positive tangent, a * (H - 1 - y) otherwise).
"""
import math
import sys
from pathlib import Path

import numpy as np
from scipy.ndimage import affine_transform

sys.path.insert(0, str(Path(__file__).resolve().parents[4] / "tests" / "support"))
import opcases  # noqa: E402


def shear(case):
    w, h, t = case.number("width"), case.number("height"), float(case["tangent"])
    a = abs(t)
    img = np.frombuffer(case.data["in"], dtype=np.uint8).reshape(h, w).astype(np.float64)
    out_w = int(math.trunc(h * a + w))
    # input (r, c) = M @ (y, x) + offset
    if t > 0:
        matrix = np.array([[1.0, 0.0], [-a, 1.0]])
        offset = np.array([0.0, 0.0])
    else:
        matrix = np.array([[1.0, 0.0], [a, 1.0]])
        offset = np.array([0.0, -a * (h - 1)])
    ref = affine_transform(img, matrix, offset=offset, output_shape=(h, out_w), order=1, mode="nearest")
    return np.clip(np.rint(ref), 0, 255).astype(np.uint8).tobytes()


def main():
    cases = opcases.read(sys.argv[1])
    for case in cases:
        case.data["out"] = shear(case)
    opcases.write(sys.argv[2], cases)


if __name__ == "__main__":
    main()
