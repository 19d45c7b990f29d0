"""What readtifql should deliver for a mixed-raster page that writetifql wrote from a job.

usage: tifql_compose.py W H OUT LOWER UPPER [MASK2 UPPER2]  (each input "file:samples")
       with MASK the first of the inputs: tifql_compose.py W H OUT MASK LOWER UPPER ...

The inputs are the job's images as the writer was given them: masks packed one bit a pixel
(1 white, as grayLinear has it), colour layers 8-bit pixel-interleaved, the upper layer
with its hints value as a fourth sample. The page is composed as the reader's rules say:
QLTIFF M masks are written minimum-is-white, so a pixel whose mask input is 0 (black)
shows the upper layer, and one the second mask also marks shows the second upper layer;
the colour comes from the layer shown, the hints value from the upper layer's plane where
the upper layer shows, else 0 (the masks carry no plane). JPEG coded the colour layers, so
colour is compared within the coding loss, hints exactly. Prints the figures; exit 1 on a
mismatch.
"""
import sys
import numpy as np

w, h, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
inputs = [a.rsplit(':', 1) for a in sys.argv[4:]]


def load(path, samples):
    raw = np.fromfile(path, np.uint8)
    if samples == 1:
        line = (w + 7) // 8
        return np.unpackbits(raw.reshape(h, line), axis=1)[:, :w]
    return raw.reshape(h, w, samples)


layers = [load(p, int(s)) for p, s in inputs]
mask, lower, upper = layers[0], layers[1], layers[2]
shows = np.where(mask == 0, 3, 1)
if len(layers) > 3:
    mask2, upper2 = layers[3], layers[4]
    shows = np.where((shows == 3) & (mask2 == 0), 5, shows)
colour = np.where((shows == 1)[..., None], lower[..., :3], upper[..., :3])
if len(layers) > 3:
    colour = np.where((shows == 5)[..., None], upper2[..., :3], colour)
hints = np.where(shows == 3, upper[..., 3], 0).astype(np.uint8)

got = np.fromfile(out, np.uint8)
if got.size != w * h * 4:
    print('delivered %d bytes, expected %d' % (got.size, w * h * 4))
    sys.exit(1)
got = got.reshape(h, w, 4)
diff = np.abs(got[..., :3].astype(int) - colour.astype(int))
wrong_hints = int((got[..., 3] != hints).sum())
print('layers shown: %s; colour mean diff %.2f, max %d; hints wrong %d'
      % ({int(k): int((shows == k).sum()) for k in np.unique(shows)}, diff.mean(), diff.max(), wrong_hints))
sys.exit(0 if diff.mean() < 4 and diff.max() < 40 and wrong_hints == 0 else 1)
