#!/usr/bin/python3
"""Makes the PDF fixtures of the pipeline's PDF source tests with pikepdf, into the folder
given as the only argument:

  flate_dct.pdf     one 64 x 48 RGB JPEG under /Filter [/FlateDecode /DCTDecode]
  a85_g4.pdf        one 96 x 40 CCITT Group 4 (K -1) image under ASCII85Decode
  masked.pdf        a 40 x 30 grey image with a 1-bit /Mask image
  two_res.pdf       a 300 dpi grey page image and a 200 dpi grey JPEG placed on it
  odd_res.pdf       a 1501 x 1498 image over 360 x 360 points: 300.2 and 299.6 dpi
  skewed.pdf        an image drawn with a turned matrix
  raw_bits.pdf      twelve pages, each an uncompressed 1-bit 64 x 64 image
  inherited.pdf     a page whose MediaBox comes from its parent
  stencil.pdf       a Flate-coded stencil mask painted red over a grey image
  stencil_g4.pdf    a Group 4 stencil mask painted grey over an RGB JPEG
  grey_rgb.pdf      an RGB JPEG placed on a Flate-coded grey image
  grey_g4.pdf       a Group 4 1-bit image drawn over the right half of a Flate grey image
  decode_bits.pdf   a 1-bit image under /Decode [1 0]: uncompressed alone and over grey,
                    and from Group 4; then an 8-bit grey image under the same array
"""
import io
import subprocess
import sys
import zlib

import numpy as np
import pikepdf
from PIL import Image

out = sys.argv[1]


def jpeg_bytes(array, mode):
    b = io.BytesIO()
    Image.fromarray(array, mode).save(b, "JPEG", quality=90)
    return b.getvalue()


def g4_bytes(bits):
    """Group 4 strip of a 1-bit image (True = black) via libtiff's tiffcp."""
    img = Image.fromarray(~bits)  # PIL's 1-bit: 0 black
    img = img.convert("1")
    tif = io.BytesIO()
    img.save(tif, "TIFF", compression="group4")
    import tifffile
    with tifffile.TiffFile(io.BytesIO(tif.getvalue())) as t:
        page = t.pages[0]
        fh = t.filehandle
        data = b""
        for off, cnt in zip(page.dataoffsets, page.databytecounts):
            fh.seek(off)
            data += fh.read(cnt)
    return data


def page_with(pdf, w_pt, h_pt, images, content):
    resources = pikepdf.Dictionary(XObject=pikepdf.Dictionary(images))
    page = pikepdf.Dictionary(Type=pikepdf.Name.Page, MediaBox=[0, 0, w_pt, h_pt],
                              Resources=resources,
                              Contents=pdf.make_stream(content.encode()))
    pdf.pages.append(pikepdf.Page(page))


def image(pdf, data, w, h, space, bits, filters, parms=None, **extra):
    s = pdf.make_stream(data)
    s.Type = pikepdf.Name.XObject
    s.Subtype = pikepdf.Name.Image
    s.Width, s.Height, s.BitsPerComponent = w, h, bits
    if space is not None:
        s.ColorSpace = pikepdf.Name(space)
    if filters:
        s.Filter = pikepdf.Array([pikepdf.Name(f) for f in filters]) if len(filters) > 1 else pikepdf.Name(filters[0])
    if parms is not None:
        s.DecodeParms = parms
    for k, v in extra.items():
        s[pikepdf.Name("/" + k)] = v
    return s


rng = np.random.default_rng(81)

# Flate over DCT
pdf = pikepdf.new()
yy, xx = np.mgrid[0:48, 0:64]
rgb = np.stack([xx * 4, yy * 5, 255 - xx * 2], axis=2).astype(np.uint8)
im = image(pdf, zlib.compress(jpeg_bytes(rgb, "RGB")), 64, 48, "/DeviceRGB", 8, ["/FlateDecode", "/DCTDecode"])
page_with(pdf, 64 * 72 / 100, 48 * 72 / 100, {"/Im1": im}, "q 46.08 0 0 34.56 0 0 cm /Im1 Do Q")
pdf.save(out + "/flate_dct.pdf")

# ASCII85 over CCITT G4
pdf = pikepdf.new()
bits = np.zeros((40, 96), bool)
bits[5:35, 10:20] = True
bits[10:12, :] = True
g4 = g4_bytes(bits)
import base64
a85 = base64.a85encode(g4) + b"~>"
parms = pikepdf.Array([pikepdf.Dictionary(), pikepdf.Dictionary(K=-1, Columns=96, Rows=40)])
im = image(pdf, a85, 96, 40, "/DeviceGray", 1, ["/ASCII85Decode", "/CCITTFaxDecode"], parms)
page_with(pdf, 96 * 72 / 200, 40 * 72 / 200, {"/Im1": im}, "q 34.56 0 0 14.4 0 0 cm /Im1 Do Q")
pdf.save(out + "/a85_g4.pdf")

# An image with a /Mask
pdf = pikepdf.new()
grey = np.tile(np.arange(40, dtype=np.uint8) * 6, (30, 1))
mbits = np.zeros((30, 40), bool)
mbits[:, 20:] = True
mrow = np.packbits(mbits, axis=1).tobytes()
mask = image(pdf, zlib.compress(mrow), 40, 30, None, 1, ["/FlateDecode"], ImageMask=True)
im = image(pdf, zlib.compress(grey.tobytes()), 40, 30, "/DeviceGray", 8, ["/FlateDecode"], Mask=mask)
page_with(pdf, 28.8, 21.6, {"/Im1": im}, "q 28.8 0 0 21.6 0 0 cm /Im1 Do Q")
pdf.save(out + "/masked.pdf")

# 300 and 200 dpi on one page
pdf = pikepdf.new()
base = np.full((300, 240), 230, np.uint8)
base[100:120, :] = 40
small = np.tile(np.arange(0, 200, 2, dtype=np.uint8), (60, 1))  # 100 x 60 at 200 dpi
a = image(pdf, zlib.compress(base.tobytes()), 240, 300, "/DeviceGray", 8, ["/FlateDecode"])
b = image(pdf, jpeg_bytes(small, "L"), 100, 60, "/DeviceGray", 8, ["/DCTDecode"])
# page 57.6 x 72 pt; the small image 36 x 21.6 pt at x 7.2 pt, top 14.4 pt from the top
page_with(pdf, 57.6, 72, {"/Im1": a, "/Im2": b},
          "q 57.6 0 0 72 0 0 cm /Im1 Do Q q 36 0 0 21.6 7.2 36 cm /Im2 Do Q")
pdf.save(out + "/two_res.pdf")

# 300.2 x 299.6
pdf = pikepdf.new()
flat = np.full((1498, 1501), 200, np.uint8)
im = image(pdf, zlib.compress(flat.tobytes()), 1501, 1498, "/DeviceGray", 8, ["/FlateDecode"])
page_with(pdf, 360, 360, {"/Im1": im}, "q 360 0 0 360 0 0 cm /Im1 Do Q")
pdf.save(out + "/odd_res.pdf")

# a turned placement
pdf = pikepdf.new()
im = image(pdf, zlib.compress(grey.tobytes()), 40, 30, "/DeviceGray", 8, ["/FlateDecode"])
page_with(pdf, 100, 100, {"/Im1": im}, "q 0 28.8 -21.6 0 50 10 cm /Im1 Do Q")
pdf.save(out + "/skewed.pdf")

# twelve raw 1-bit pages
pdf = pikepdf.new()
for p in range(12):
    b = np.zeros((64, 64), bool)
    for k in range(6):
        b[8 + 8 * k: 12 + 8 * k, 4 + p: 40 + p] = True
    im = image(pdf, np.packbits(~b, axis=1).tobytes(), 64, 64, "/DeviceGray", 1, [])
    page_with(pdf, 64 * 72 / 300, 64 * 72 / 300, {"/Im1": im}, "q 15.36 0 0 15.36 0 0 cm /Im1 Do Q")
pdf.save(out + "/raw_bits.pdf", compress_streams=False)

# MediaBox on the page tree only
pdf = pikepdf.new()
im = image(pdf, zlib.compress(grey.tobytes()), 40, 30, "/DeviceGray", 8, ["/FlateDecode"])
page_with(pdf, 28.8, 21.6, {"/Im1": im}, "q 28.8 0 0 21.6 0 0 cm /Im1 Do Q")
pdf.Root.Pages.MediaBox = [0, 0, 28.8, 21.6]
del pdf.pages[0].obj.MediaBox
pdf.save(out + "/inherited.pdf")

# a stencil mask painted red over a grey image
pdf = pikepdf.new()
back = image(pdf, zlib.compress(np.full((30, 40), 200, np.uint8).tobytes()), 40, 30, "/DeviceGray", 8, ["/FlateDecode"])
sbits = np.zeros((30, 40), bool)
sbits[5:25, 5:35] = True
srow = np.packbits(~sbits, axis=1).tobytes()  # ImageMask: 0 paints
stencil = image(pdf, zlib.compress(srow), 40, 30, None, 1, ["/FlateDecode"], ImageMask=True)
page_with(pdf, 28.8, 21.6, {"/Im0": back, "/Im1": stencil},
          "q 28.8 0 0 21.6 0 0 cm /Im0 Do Q q 1 0 0 rg 28.8 0 0 21.6 0 0 cm /Im1 Do Q")
pdf.save(out + "/stencil.pdf")

# a Group 4 stencil painted 30 % grey over an RGB JPEG
pdf = pikepdf.new()
back = image(pdf, jpeg_bytes(rgb, "RGB"), 64, 48, "/DeviceRGB", 8, ["/DCTDecode"])
gbits = np.zeros((48, 64), bool)
gbits[8:40, 16:24] = True
gbits[20:28, :] = True
parms = pikepdf.Dictionary(K=-1, Columns=64, Rows=48)
stencil = image(pdf, g4_bytes(gbits), 64, 48, None, 1, ["/CCITTFaxDecode"], parms, ImageMask=True)
page_with(pdf, 46.08, 34.56, {"/Im0": back, "/Im1": stencil},
          "q 46.08 0 0 34.56 0 0 cm /Im0 Do Q q 0.3 g 46.08 0 0 34.56 0 0 cm /Im1 Do Q")
pdf.save(out + "/stencil_g4.pdf")

def over_grey(pdf, back, front, matrix, name):
    """A 28.8 x 21.6 pt page: back over all of it, front drawn with the matrix given."""
    page_with(pdf, 28.8, 21.6, {"/Im0": back, "/Im1": front},
              "q 28.8 0 0 21.6 0 0 cm /Im0 Do Q q " + matrix + " cm /Im1 Do Q")
    pdf.save(out + "/" + name)


# an RGB JPEG placed on a grey image
pdf = pikepdf.new()
back = image(pdf, zlib.compress(grey.tobytes()), 40, 30, "/DeviceGray", 8, ["/FlateDecode"])
front = image(pdf, jpeg_bytes(rgb[:15, :20].copy(), "RGB"), 20, 15, "/DeviceRGB", 8, ["/DCTDecode"])
# In the lower right corner: pdftoppm draws an image one pixel past its right and bottom
# edges, which the page's edge cuts off there.
over_grey(pdf, back, front, "14.4 0 0 10.8 14.4 0", "grey_rgb.pdf")

# a 1-bit Group 4 image over the right half of a grey one
pdf = pikepdf.new()
back = image(pdf, zlib.compress(grey.tobytes()), 40, 30, "/DeviceGray", 8, ["/FlateDecode"])
fbits = np.zeros((30, 20), bool)
fbits[5:25, 5:15] = True
fbits[::4, :] = True
front = image(pdf, g4_bytes(fbits), 20, 30, "/DeviceGray", 1, ["/CCITTFaxDecode"],
              pikepdf.Dictionary(K=-1, Columns=20, Rows=30))
over_grey(pdf, back, front, "14.4 0 0 21.6 14.4 0", "grey_g4.pdf")

# a 1-bit image whose 1 samples are black (/Decode [1 0]): alone, then over a grey image
pdf = pikepdf.new()
dbits = np.zeros((30, 40), bool)
dbits[5:25, 5:15] = True
dbits[::4, :] = True
ink = image(pdf, np.packbits(dbits, axis=1).tobytes(), 40, 30, "/DeviceGray", 1, [], Decode=[1, 0])
page_with(pdf, 28.8, 21.6, {"/Im1": ink}, "q 28.8 0 0 21.6 0 0 cm /Im1 Do Q")
back = image(pdf, zlib.compress(grey.tobytes()), 40, 30, "/DeviceGray", 8, ["/FlateDecode"])
page_with(pdf, 28.8, 21.6, {"/Im0": back, "/Im1": ink},
          "q 28.8 0 0 21.6 0 0 cm /Im0 Do Q q 28.8 0 0 21.6 0 0 cm /Im1 Do Q")
# the same page from Group 4 runs (g4_bytes codes the True samples as 1, as the raw page has them)
coded = image(pdf, g4_bytes(dbits), 40, 30, "/DeviceGray", 1, ["/CCITTFaxDecode"],
              pikepdf.Dictionary(K=-1, Columns=40, Rows=30), Decode=[1, 0])
page_with(pdf, 28.8, 21.6, {"/Im1": coded}, "q 28.8 0 0 21.6 0 0 cm /Im1 Do Q")
# and an 8-bit grey image under the same array
dark = image(pdf, zlib.compress((255 - grey).tobytes()), 40, 30, "/DeviceGray", 8, ["/FlateDecode"], Decode=[1, 0])
page_with(pdf, 28.8, 21.6, {"/Im1": dark}, "q 28.8 0 0 21.6 0 0 cm /Im1 Do Q")
pdf.save(out + "/decode_bits.pdf", compress_streams=False)
