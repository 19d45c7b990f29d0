"""SciPy's judgement of a shear: affine_transform(order=1) of the same shift per row.

Arguments: input file (8-bit rows), output file, width, height, tangent. Writes the
reference image as 8-bit rows of the sheared width, each row the input read at x - e(y),
with e as the shear's shift (a * y for a positive tangent, a * (H - 1 - y) otherwise).
"""
import math
import sys

import numpy as np
from scipy.ndimage import affine_transform

src, dst, w, h, t = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5])
a = abs(t)
img = np.fromfile(src, dtype=np.uint8).reshape(h, w).astype(np.float64)
out_w = int(math.trunc(h * a + w))
# input (r, c) = M @ (y, x) + offset
if t > 0:
    matrix = np.array([[1.0, 0.0], [-a, 1.0]])
    offset = np.array([0.0, 0.0])
else:
    matrix = np.array([[1.0, 0.0], [a, 1.0]])
    offset = np.array([0.0, -a * (h - 1)])
ref = affine_transform(img, matrix, offset=offset, output_shape=(h, out_w), order=1, mode="nearest")
np.clip(np.rint(ref), 0, 255).astype(np.uint8).tofile(dst)
