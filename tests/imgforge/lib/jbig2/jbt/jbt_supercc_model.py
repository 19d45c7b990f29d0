#!/usr/bin/env python3
"""Single-colour components of a colour page, apart from our code.

  jbt_supercc_model.py CASES ANSWERS

Each case (tests/support/opcases.py) holds an RGB page in block "image" (any picture Pillow
reads). For every colour but white, the pixels of that colour are labelled by
scipy.ndimage.label, 8-connected. The answer adds block "components": one line per
component, colour as RRGGBB hex, left, top, right, bottom, pixel count and its own pixels as
hex (rows packed 8 pixels a byte, first pixel in the top bit), sorted.
"""
import io
import sys
from pathlib import Path

import numpy as np
from PIL import Image
from scipy import ndimage

sys.path.insert(0, str(Path(__file__).resolve().parents[5] / "tests" / "support"))
import opcases  # noqa: E402


def components(case):
    rgb = np.asarray(Image.open(io.BytesIO(case.data["image"])).convert("RGB")).astype(np.uint32)
    code = rgb[..., 0] << 16 | rgb[..., 1] << 8 | rgb[..., 2]
    lines = []
    for colour in np.unique(code):
        if colour == 0xFFFFFF:
            continue
        lab, _ = ndimage.label(code == colour, np.ones((3, 3), dtype=bool))
        for i, sl in enumerate(ndimage.find_objects(lab), start=1):
            mask = lab[sl] == i
            rows = np.packbits(mask, axis=1).tobytes().hex()
            lines.append(f"{int(colour):06x} {sl[1].start} {sl[0].start} {sl[1].stop - 1} "
                         f"{sl[0].stop - 1} {int(mask.sum())} {rows}")
    lines.sort()
    return "".join(line + "\n" for line in lines).encode("ascii")


def main():
    cases = opcases.read(sys.argv[1])
    for case in cases:
        case.data["components"] = components(case)
    opcases.write(sys.argv[2], cases)


if __name__ == "__main__":
    main()
