"""What readtifql should deliver for a mixed-raster page that writetifql wrote from a job.

usage: tifql_compose.py CASES OUT

Each case (tests/support/opcases.py) gives the page's "width" and "height" and the job's
images as the writer was given them, in "layers" order (mask, lower, upper, then perhaps a
second mask and its upper layer), each a block of that name with "samples_NAME" samples a
pixel: masks packed one bit a pixel (1 white, as grayLinear has it), colour layers 8-bit
pixel-interleaved, the upper layer with its hints value as a fourth sample. The model
composes the page as the reader's rules say: QLTIFF M masks are written minimum-is-white,
so a pixel whose mask input is 0 (black) shows the upper layer, and one the second mask
also marks shows the second upper layer; the colour comes from the layer shown, the hints
value from the upper layer's plane where the upper layer shows, else 0 (the masks carry no
plane). It writes the page, 3 colour samples and the hints value a pixel, as "out", and
how many pixels show each layer as "shown" (lower, upper, second upper).
"""
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[4] / "tests" / "support"))
import opcases  # noqa: E402


def compose(case):
    w, h = case.number("width"), case.number("height")

    def load(name):
        raw = np.frombuffer(case.data[name], np.uint8)
        samples = case.number("samples_" + name)
        if samples == 1:
            return np.unpackbits(raw.reshape(h, (w + 7) // 8), axis=1)[:, :w]
        return raw.reshape(h, w, samples)

    layers = [load(name) for name in case.words("layers")]
    mask, lower, upper = layers[0], layers[1], layers[2]
    shows = np.where(mask == 0, 3, 1)
    if len(layers) > 3:
        mask2, upper2 = layers[3], layers[4]
        shows = np.where((shows == 3) & (mask2 == 0), 5, shows)
    colour = np.where((shows == 1)[..., None], lower[..., :3], upper[..., :3])
    if len(layers) > 3:
        colour = np.where((shows == 5)[..., None], upper2[..., :3], colour)
    hints = np.where(shows == 3, upper[..., 3], 0).astype(np.uint8)
    page = np.concatenate([colour.astype(np.uint8), hints[..., None]], axis=2)
    return page.tobytes(), [int((shows == k).sum()) for k in (1, 3, 5)]


def main():
    cases = opcases.read(sys.argv[1])
    for case in cases:
        case.data["out"], case["shown"] = compose(case)
    opcases.write(sys.argv[2], cases)


if __name__ == "__main__":
    main()
