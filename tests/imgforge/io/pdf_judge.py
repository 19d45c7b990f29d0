"""Reads a PDF with pikepdf, not with our library, for the PDF writer tests.

  pdf_judge.py dump FILE
      one line per page ("page N MediaBox=... CropBox=... Rotate=... contents=<text>") and
      one per image XObject of its resources ("image NAME key=value ..."); values in a
      canonical form: names /X, numbers as %g, arrays [a b], dictionaries <<k v>> with
      sorted keys, streams as stream<<dict>>, references followed.
  pdf_judge.py data FILE PAGE NAME
      the decoded bytes of an image of page PAGE (from 1) as hexadecimal.
  pdf_judge.py info FILE
      the document information dictionary, one "key=value" per line.
  pdf_judge.py same FILE.ppm|pgm|pbm RAW W H CHANNELS [X Y]
      0 when the W x H window at X, Y (default 0 0) of the rendered page equals the raw
      8-bit samples of RAW (CHANNELS per pixel); prints the first difference otherwise.
"""
import sys

import numpy
import pikepdf
from PIL import Image


def canon(obj, depth=0):
    if depth > 20:
        return "..."
    if isinstance(obj, pikepdf.Stream):
        d = {k: obj.stream_dict[k] for k in obj.stream_dict.keys() if k != "/Length"}
        return "stream<<" + " ".join(f"{k} {canon(v, depth + 1)}" for k, v in sorted(d.items())) + ">>"
    if isinstance(obj, pikepdf.Name):
        return str(obj)
    if isinstance(obj, pikepdf.Array):
        return "[" + " ".join(canon(v, depth + 1) for v in obj) + "]"
    if isinstance(obj, pikepdf.Dictionary):
        return "<<" + " ".join(f"{k} {canon(obj[k], depth + 1)}" for k in sorted(obj.keys())) + ">>"
    if isinstance(obj, bool):
        return "true" if obj else "false"
    if isinstance(obj, (int, float)) or type(obj).__name__ == "Decimal":
        return "%g" % float(obj)
    if isinstance(obj, pikepdf.String):
        return "(" + str(obj) + ")"
    if obj is None:
        return "null"
    return str(obj)


IMAGE_KEYS = ["/Width", "/Height", "/BitsPerComponent", "/ColorSpace", "/Filter",
              "/DecodeParms", "/Mask", "/ImageMask", "/Decode"]


def dump(path):
    pdf = pikepdf.open(path)
    for n, page in enumerate(pdf.pages, 1):
        line = f"page {n}"
        for key in ["/MediaBox", "/CropBox", "/BleedBox", "/TrimBox", "/Rotate"]:
            if key in page.obj:
                line += f" {key[1:]}={canon(page.obj[key])}"
        contents = page.obj.get("/Contents")
        if contents is not None:
            line += " contents=" + contents.read_bytes().decode("latin-1").replace("\n", "|")
        print(line)
        xobjects = page.obj.get("/Resources", {}).get("/XObject", {})
        for name in sorted(xobjects.keys()):
            image = xobjects[name]
            fields = [f"{k[1:]}={canon(image[k])}" for k in IMAGE_KEYS if k in image]
            cs = image.get("/ColorSpace")
            if isinstance(cs, pikepdf.Array) and len(cs) == 2 and cs[0] == "/ICCBased":
                fields.append("profile=%d" % cs[1].objgen[0])
            print(f"image {name[1:]} " + " ".join(fields))


def data(path, page, name):
    pdf = pikepdf.open(path)
    image = pdf.pages[int(page) - 1].obj["/Resources"]["/XObject"]["/" + name]
    print(image.read_bytes().hex())


def raw(path, page, name, out):
    pdf = pikepdf.open(path)
    image = pdf.pages[int(page) - 1].obj["/Resources"]["/XObject"]["/" + name]
    open(out, "wb").write(image.read_raw_bytes())


def info(path):
    pdf = pikepdf.open(path)
    for k, v in sorted(pdf.docinfo.items()):
        print(f"{k[1:]}={v}")


def same(rendered, raw, w, h, channels, x=0, y=0):
    w, h, channels, x, y = int(w), int(h), int(channels), int(x), int(y)
    page = numpy.asarray(Image.open(rendered).convert("L" if channels == 1 else "RGB"))
    if page.ndim == 2:
        page = page[:, :, None]
    got = page[y:y + h, x:x + w, :]
    want = numpy.frombuffer(open(raw, "rb").read(), dtype=numpy.uint8).reshape(h, w, channels)
    if got.shape != want.shape:
        print(f"rendered window {got.shape} against {want.shape}")
        return 1
    diff = numpy.argwhere(got != want)
    if len(diff):
        r, c, k = diff[0]
        print(f"{len(diff)} samples differ; first at row {r} column {c}: {got[r, c].tolist()} "
              f"against {want[r, c].tolist()}")
        return 1
    return 0


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    if command == "dump":
        dump(*args)
    elif command == "data":
        data(*args)
    elif command == "raw":
        raw(*args)
    elif command == "info":
        info(*args)
    elif command == "same":
        sys.exit(same(*args))
    else:
        sys.exit(f"unknown command {command}")
