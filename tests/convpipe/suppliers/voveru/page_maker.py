"""Grey test pages for the binarizer, made from the sample scans, and its quality judges.

  page_maker.py grey IMAGE OUT [X Y W H]
      decodes a grey or colour scan with Pillow (its reference channel: green for colour),
      crops it, and writes OUT: width and height as two int32, then the pixels
  page_maker.py degrade IMAGE SEED OUT TRUTH [X Y W H]
      a bilevel scan (the truth, 1 = black) drawn as a grey page: ink 40 on paper 215,
      blurred (Gaussian, sigma 1), a light ramp across the page (-25 .. +20), Gaussian
      noise (sigma 6); writes OUT as above and TRUTH (0/1 bytes)
  page_maker.py judge TRUTH W H OURS GREY
      prints the black-pixel F-measure of OURS (0/1 bytes) against TRUTH, then those of
      Otsu's global threshold and of Sauvola's (window 31, k 0.34, R 128) on GREY, then
      the precision and recall of OURS (which way it errs), and writes OURS.tif and TRUTH.tif, uncompressed bilevel TIFFs (Pillow), for tiffcp

usage: page_maker.py <command> ...
"""
import sys

import numpy as np
from scipy import ndimage


def write_page(path, img):
    with open(path, "wb") as f:
        f.write(np.array([img.shape[1], img.shape[0]], "<i4").tobytes())
        f.write(np.ascontiguousarray(img, np.uint8).tobytes())


def crop(img, args):
    if len(args) == 4:
        x, y, w, h = (int(a) for a in args)
        img = img[y:y + h, x:x + w]
    return img


def load(path):
    from PIL import Image

    im = Image.open(path)
    if im.mode in ("RGB", "RGBA", "P", "CMYK"):
        return np.asarray(im.convert("RGB"))[:, :, 1]
    if im.mode == "1":
        return np.asarray(im, dtype=bool)
    return np.asarray(im.convert("L"))


def degrade(path, seed, out, truth_path, args):
    black = crop(~load(path).astype(bool), args)
    rng = np.random.default_rng(int(seed))
    h, w = black.shape
    grey = np.where(black, 40.0, 215.0)
    grey = ndimage.gaussian_filter(grey, 1.0)
    grey += np.linspace(-25, 20, w)[None, :]
    grey += rng.normal(0, 6, grey.shape)
    write_page(out, np.clip(np.rint(grey), 0, 255).astype(np.uint8))
    black.astype(np.uint8).tofile(truth_path)


def precision_recall(truth, got):
    tp = float((truth & got).sum())
    if tp == 0:
        return 0.0, 0.0
    return tp / got.sum(), tp / truth.sum()


def f_measure(truth, got):
    p, r = precision_recall(truth, got)
    return 2 * p * r / (p + r) if p + r else 0.0


def otsu(grey):
    hist = np.bincount(grey.ravel(), minlength=256).astype(float)
    p = hist / hist.sum()
    w0 = np.cumsum(p)
    mu = np.cumsum(p * np.arange(256))
    var = (mu[-1] * w0 - mu) ** 2 / np.maximum(w0 * (1 - w0), 1e-12)
    return grey <= int(np.argmax(var))


def sauvola(grey, window=31, k=0.34, R=128.0):
    g = grey.astype(float)
    m = ndimage.uniform_filter(g, window, mode="reflect")
    s = np.sqrt(np.maximum(ndimage.uniform_filter(g * g, window, mode="reflect") - m * m, 0))
    return g <= m * (1 + k * (s / R - 1))


def judge(truth_path, w, h, ours_path, grey_path):
    w, h = int(w), int(h)
    truth = np.fromfile(truth_path, np.uint8).reshape(h, w).astype(bool)
    ours = np.fromfile(ours_path, np.uint8).reshape(h, w).astype(bool)
    grey = np.fromfile(grey_path, np.uint8)[8:].reshape(h, w)
    print("%.5f %.5f %.5f %.5f %.5f" % ((f_measure(truth, ours), f_measure(truth, otsu(grey)),
                                         f_measure(truth, sauvola(grey))) +
                                        precision_recall(truth, ours)))
    from PIL import Image

    for img, path in ((ours, ours_path), (truth, truth_path)):
        Image.fromarray(~img).convert("1").save(path + ".tif", compression="raw")


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "grey":
        write_page(args[1], crop(load(args[0]), args[2:]))
    elif cmd == "degrade":
        degrade(args[0], args[1], args[2], args[3], args[4:])
    elif cmd == "judge":
        judge(*args)
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
