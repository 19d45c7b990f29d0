"""Makes the PDF files of the readpdf tests and what their images must read as.

    pdf_images.py make OUTDIR

For each case NAME it writes NAME.pdf and, when the image has samples to compare,
NAME.want: the samples as the engine holds them (rows of ceil(width x parts x bits / 8)
bytes, 16-bit samples little-endian, 1-bit grey 1 = white). The wanted samples never come
from the reader under test: img2pdf files are judged by Pillow's decoding of the source
picture (and by djpeg on the JPEG stream pdfimages extracts), pikepdf files by the samples
this script put into them. An Indexed case also writes NAME.values, its palette as rows of
integers.
"""
import os
import subprocess
import sys
import zlib

import img2pdf
import numpy as np
import pikepdf
from pikepdf import Array, Dictionary, Name
from PIL import Image

W, H = 61, 43
SRGB = [0.41238, 0.21262, 0.01934, 0.35757, 0.71514, 0.11921, 0.18045, 0.07215, 0.95051]


def run(cmd):
    subprocess.run(cmd, shell=True, check=True)


def to_pdf(picture, path):
    with open(path, "wb") as f:
        f.write(img2pdf.convert(picture))


def save(pdf, path):
    pdf.save(path, object_stream_mode=pikepdf.ObjectStreamMode.disable, compress_streams=False,
             qdf=False, linearize=False)


def image(pdf, data, **keys):
    s = pikepdf.Stream(pdf, data)
    s.Type = Name.XObject
    s.Subtype = Name.Image
    for k, v in keys.items():
        s[Name("/" + k)] = v
    return s


def pack(samples, bits):
    """Rows of samples (2-D array, one value per sample) packed most significant first."""
    rows = []
    for row in samples:
        if bits == 8:
            rows.append(row.astype(np.uint8).tobytes())
        elif bits == 16:
            rows.append(row.astype(">u2").tobytes())
        else:
            acc = 0
            n = 0
            out = bytearray()
            for v in row:
                acc = (acc << bits) | int(v)
                n += bits
                if n == 8:
                    out.append(acc)
                    acc = n = 0
            if n:
                out.append(acc << (8 - n))
            rows.append(bytes(out))
    return b"".join(rows)


def engine_form(samples, bits):
    if bits == 16:
        return b"".join(row.astype("<u2").tobytes() for row in samples)
    return pack(samples, bits)


def plte(path):
    """The PLTE chunk's bytes of a PNG file."""
    blob = open(path, "rb").read()
    at = 8
    while at < len(blob):
        n = int.from_bytes(blob[at:at + 4], "big")
        if blob[at + 4:at + 8] == b"PLTE":
            return blob[at + 8:at + 8 + n]
        at += 12 + n
    raise ValueError("no PLTE")


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def make(out):
    rng = np.random.default_rng(7)
    at = lambda n: os.path.join(out, n)
    # A smooth picture with some noise: gradients, rings and texture in each channel.
    y, x = np.mgrid[0:H, 0:W]
    rings = np.sin(np.hypot(x - W / 3, y - H / 2) / 3)
    base = np.stack([x * 255 / W, y * 255 / H, 127 + 100 * rings], axis=2) + rng.normal(0, 12, (H, W, 3))
    Image.fromarray(np.clip(base, 0, 255).astype(np.uint8), "RGB").save(at("base.png"))
    picture = Image.open(at("base.png"))

    # img2pdf files
    picture.save(at("photo.jpg"), quality=90)
    to_pdf(at("photo.jpg"), at("img2pdf-jpeg.pdf"))
    run("pdfimages -j %s %s && djpeg -pnm %s > %s" % (at("img2pdf-jpeg.pdf"), at("x"), at("x-000.jpg"), at("x.ppm")))
    write(at("img2pdf-jpeg.want"), Image.open(at("x.ppm")).convert("RGB").tobytes())

    picture.convert("1").save(at("g4.tif"), compression="group4")
    to_pdf(at("g4.tif"), at("img2pdf-g4.pdf"))
    write(at("img2pdf-g4.want"), Image.open(at("g4.tif")).convert("1").tobytes())

    to_pdf(at("base.png"), at("img2pdf-png.pdf"))
    write(at("img2pdf-png.want"), Image.open(at("base.png")).convert("RGB").tobytes())

    grey = np.asarray(picture.convert("L"), dtype=np.uint16) * 257 + rng.integers(0, 256, (H, W)).astype(np.uint16)
    Image.fromarray(grey.astype(np.uint16), "I;16").save(at("g16.png"))
    to_pdf(at("g16.png"), at("img2pdf-grey16.pdf"))
    g16 = np.array(Image.open(at("g16.png")), dtype=np.uint16)
    write(at("img2pdf-grey16.want"), g16.astype("<u2").tobytes())

    picture.quantize(16).save(at("pal.png"))
    to_pdf(at("pal.png"), at("img2pdf-palette.pdf"))
    pal = Image.open(at("pal.png"))
    depth = open(at("pal.png"), "rb").read()[24]  # IHDR bit depth, which img2pdf keeps
    write(at("img2pdf-palette.want"), pack(np.array(pal, dtype=np.uint8), depth))
    entries = list(plte(at("pal.png")))

    # pikepdf files: samples made here
    def case(name, samples, bits, keys, want=True, data=None, parts=1):
        pdf = pikepdf.new()
        raw = pack(samples, bits) if data is None else data
        im = image(pdf, raw, Width=samples.shape[1] // parts, Height=samples.shape[0], BitsPerComponent=bits, **keys)
        page = pdf.add_blank_page(page_size=(72, 72))
        page.obj.Resources = Dictionary(XObject=Dictionary(Im0=im))
        page.obj.Contents = pdf.make_stream(b"q 72 0 0 72 0 0 cm /Im0 Do Q")
        save(pdf, at(name + ".pdf"))
        if want:
            write(at(name + ".want"), engine_form(samples, bits))

    rgb8 = rng.integers(0, 256, (5, 7 * 3))
    case("rgb-flate", rgb8, 8, {"ColorSpace": Name.DeviceRGB, "Filter": Name.FlateDecode},
         data=zlib.compress(pack(rgb8, 8)), parts=3)
    case("rgb4-width5", rng.integers(0, 16, (3, 5 * 3)), 4, {"ColorSpace": Name.DeviceRGB}, parts=3)
    case("grey1-width9", rng.integers(0, 2, (4, 9)), 1, {"ColorSpace": Name.DeviceGray})
    case("grey16", rng.integers(0, 65536, (3, 5)), 16, {"ColorSpace": Name.DeviceGray})
    case("cmyk", rng.integers(0, 256, (3, 4 * 4)), 8, {"ColorSpace": Name.DeviceCMYK}, parts=4)
    case("lab", rng.integers(0, 256, (3, 4 * 3)), 8, {"ColorSpace": Array([Name.Lab, Dictionary(WhitePoint=[0.9642, 1, 0.8249])])}, parts=3)
    cal = lambda m, g: {"ColorSpace": Array([Name.CalRGB, Dictionary(WhitePoint=[0.9505, 1, 1.089], Matrix=m, Gamma=[g, g, g])])}
    case("calrgb-srgb", rng.integers(0, 256, (2, 3 * 3)), 8, cal(SRGB, 2.4), parts=3)
    case("calrgb-one-digit-off", rng.integers(0, 256, (2, 3 * 3)), 8, cal(SRGB[:8] + [0.95052], 2.4), parts=3)
    case("calrgb-gamma-2.2", rng.integers(0, 256, (2, 3 * 3)), 8, cal(SRGB, 2.2), parts=3)
    mask = rng.integers(0, 2, (6, 9))
    case("stencil-decode-10", 1 - mask, 1, {"ImageMask": True, "Decode": [1, 0]}, want=False)
    write(at("stencil-decode-10.want"), engine_form(mask, 1))
    case("stencil-decode-01", mask, 1, {"ImageMask": True, "Decode": [0, 1]})
    case("stencil-plain", mask, 1, {"ImageMask": True})
    lut = bytes(rng.integers(0, 256, 4 * 3).astype(np.uint8))
    idx = rng.integers(0, 4, (3, 6))
    case("indexed-rgb-2bit", idx, 2, {"ColorSpace": Array([Name.Indexed, Name.DeviceRGB, 3, pikepdf.String(lut)])})
    write(at("indexed-rgb-2bit.values"), " ".join(str(b) for b in lut).encode())
    write(at("img2pdf-palette.values"), " ".join(str(v) for v in entries).encode())

    pdf = pikepdf.new()
    icc = pdf.make_stream(open("/usr/share/color/icc/sRGB.icc", "rb").read() if os.path.exists("/usr/share/color/icc/sRGB.icc") else b"\0" * 128)
    icc.N = 3
    idx8 = rng.integers(0, 4, (3, 6))
    im = image(pdf, pack(idx8, 8), Width=6, Height=3, BitsPerComponent=8,
               ColorSpace=Array([Name.Indexed, Array([Name.ICCBased, icc]), 3, pikepdf.String(lut)]))
    im2 = image(pdf, pack(rgb8, 8), Width=7, Height=5, BitsPerComponent=8, ColorSpace=Array([Name.ICCBased, icc]))
    page = pdf.add_blank_page(page_size=(72, 72))
    page.obj.Resources = Dictionary(XObject=Dictionary(Im0=im, Im1=im2))
    page.obj.Contents = pdf.make_stream(b"q 72 0 0 72 0 0 cm /Im0 Do Q q 72 0 0 72 0 0 cm /Im1 Do Q")
    save(pdf, at("indexed-on-icc.pdf"))
    write(at("icc-rgb.want"), pack(rgb8, 8))

    case("jpx", np.zeros((4, 4)), 8, {"ColorSpace": Name.DeviceGray, "Filter": Name.JPXDecode}, want=False,
         data=b"\0\0\0\x0cjP  \r\n\x87\n" + b"\0" * 32)
    case("devicen", np.zeros((2, 4)), 8, {"ColorSpace": Array([Name.DeviceN, Array([Name.A, Name.B]), Name.DeviceCMYK,
                                                               pikepdf.Dictionary(FunctionType=2, Domain=[0, 1], C0=[0, 0, 0, 0], C1=[1, 1, 1, 1], N=1)])}, want=False)
    case("short-data", rng.integers(0, 256, (10, 8)), 8, {"ColorSpace": Name.DeviceGray}, want=False,
         data=pack(rng.integers(0, 256, (5, 8)), 8))
    case("bits-3", np.zeros((2, 8)), 8, {"ColorSpace": Name.DeviceGray}, want=False)
    case("width-0", np.zeros((2, 8)), 8, {"ColorSpace": Name.DeviceGray}, want=False)
    for name, key, value in (("bits-3", "/BitsPerComponent", 3), ("width-0", "/Width", 0)):
        pdf = pikepdf.open(at(name + ".pdf"), allow_overwriting_input=True)
        pdf.pages[0].Resources.XObject.Im0[Name(key)] = value
        save(pdf, at(name + ".pdf"))

    # The same coded G4 rows under the other /BlackIs1: every sample the other way round.
    pdf = pikepdf.open(at("img2pdf-g4.pdf"))
    g4 = next(iter(pdf.pages[0].images.values()))
    black_is_1 = bool(g4.DecodeParms[0].get("/BlackIs1", False))
    out_pdf = pikepdf.new()
    im = image(out_pdf, g4.read_raw_bytes(), Width=W, Height=H, BitsPerComponent=1, ColorSpace=Name.DeviceGray,
               Filter=Name.CCITTFaxDecode,
               DecodeParms=Dictionary(K=-1, Columns=W, Rows=H, BlackIs1=not black_is_1))
    page = out_pdf.add_blank_page(page_size=(72, 72))
    page.obj.Resources = Dictionary(XObject=Dictionary(Im0=im))
    page.obj.Contents = out_pdf.make_stream(b"q 72 0 0 72 0 0 cm /Im0 Do Q")
    save(out_pdf, at("g4-other-polarity.pdf"))
    white_is_1 = Image.open(at("g4.tif")).convert("1").tobytes()
    write(at("g4-other-polarity.want"), bytes(255 - b for b in white_is_1))
    # The code's black runs as 1 bits: Pillow wrote the TIFF min-is-black, whose white
    # runs are its 0 samples.
    assert Image.open(at("g4.tif")).tag_v2[262] == 1
    write(at("g4-black-runs.want"), white_is_1)

    # A page without images.
    pdf = pikepdf.new()
    pdf.add_blank_page(page_size=(72, 72))
    save(pdf, at("no-image.pdf"))

    # Several pages: a form holding an image, an image used twice, masks of both kinds.
    pdf = pikepdf.new()
    a = image(pdf, pack(rgb8, 8), Width=7, Height=5, BitsPerComponent=8, ColorSpace=Name.DeviceRGB)
    b = image(pdf, pack(idx, 8), Width=6, Height=3, BitsPerComponent=8, ColorSpace=Name.DeviceGray)
    smask = image(pdf, zlib.compress(pack(mask, 1)), Width=9, Height=6, BitsPerComponent=1, ImageMask=True,
                  Filter=Name.FlateDecode)
    c = image(pdf, pack(rng.integers(0, 256, (6, 9)), 8), Width=9, Height=6, BitsPerComponent=8,
              ColorSpace=Name.DeviceGray, Mask=smask)
    d = image(pdf, zlib.compress(pack(rgb8, 8)), Width=7, Height=5, BitsPerComponent=8, ColorSpace=Name.DeviceRGB,
              Filter=Array([Name.ASCIIHexDecode, Name.FlateDecode]), Mask=Array([3, 3, 3, 3, 3, 3]))
    form = pdf.make_stream(b"q 1 0 0 1 0 0 cm /Fb Do Q")
    form.Type = Name.XObject
    form.Subtype = Name.Form
    form.BBox = [0, 0, 1, 1]
    form.Resources = Dictionary(XObject=Dictionary(Fb=b))
    d.write(bytes(zlib.compress(pack(rgb8, 8)).hex() + ">", "ascii"), filter=Array([Name.ASCIIHexDecode, Name.FlateDecode]))
    for res in ({"Ia": a, "Ib": form}, {"Ia": a, "Ic": c}, {"Id": d}):
        page = pdf.add_blank_page(page_size=(72, 72))
        page.obj.Resources = Dictionary(XObject=Dictionary({"/" + k: v for k, v in res.items()}))
        page.obj.Contents = pdf.make_stream(b"".join(b"q 72 0 0 72 0 0 cm /%s Do Q\n" % k.encode() for k in res))
    save(pdf, at("pages.pdf"))


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] != "make":
        sys.exit(__doc__)
    make(sys.argv[2])
