#!/usr/bin/env python3
"""Model of the any-angle rotation's output size, run by rotate_test.cpp.

Usage: rotate_model.py CASES ANSWERS. Each case (tests/support/opcases.py) gives "w", "h" and
"angle"; the answer adds the output's "width" and "height": the angle folded into
-180..180, split into a right-angle part and a residual of at most 45 degrees, the centred
crop window of the three shears of the residual (x by tan(r/2), y by sin r, x again), and
its sides exchanged when the right-angle part is a quarter turn.

The window rounds at halves, so the last bit of a tangent can move it by a pixel: the
functions are the C library's (math), as the operation's are, not NumPy's own.
"""
import math
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[4] / "tests" / "support"))
import opcases  # noqa: E402


def window(W, H, theta):
    T = math.tan(theta / 2)
    A = math.atan(T)
    c, s, t = abs(math.cos(2 * A)), abs(math.sin(2 * A)), abs(T)
    d, E, F = 1 - c, 2 - c, (3 - c) * t
    v = math.trunc(W + t * H)
    w = math.trunc(H + s * v)
    B = math.trunc(t * w + v)
    r = E * E - s * F
    o = (E * w - s * B) / r
    y = math.trunc(d * o + 0.5)
    x = math.trunc(d * ((E * B - F * w) / r + t * o) + 0.5)
    return B - 2 * x, w - 2 * y


def size(W, H, a):
    if a < -180:
        a = -(math.fmod(180 - a, 360) - 180)
    elif a > 180:
        a = math.fmod(a + 180, 360) - 180
    if -45 <= a <= 45:
        quarter, r = False, a
    elif -135 <= a < -45:
        quarter, r = True, a + 90
    elif 45 < a <= 135:
        quarter, r = True, a - 90
    else:
        quarter, r = False, a - 180
    w, h = window(W, H, r * 0.017453292519943295)
    return (h, w) if quarter else (w, h)


cases = opcases.read(sys.argv[1])
for case in cases:
    case["width"], case["height"] = size(case.number("w"), case.number("h"), float(case["angle"]))
opcases.write(sys.argv[2], cases)
