"""Writes the seeds of the PDF reader fuzz target: small classic files with Flate, LZW,
ASCII85 and predictor streams, an update with /Prev, a /Prev loop, a huge reference, deep
nesting, a /Length past the end and a reference cycle; JBIG2Decode images of the JBIG2
decoder's fixture streams, two sharing a /JBIG2Globals stream, one without globals and
one whose globals stream is JBIG2-coded with itself as its globals."""
import os
import sys
import zlib


def build(bodies, extra=b"", prev=None):
    out = b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n"
    offsets = []
    for i, body in enumerate(bodies):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % (i + 1) + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(bodies) + 1)
    for o in offsets:
        out += b"%010d 00000 n \n" % o
    out += b"trailer\n<< /Size %d /Root 1 0 R " % (len(bodies) + 1) + extra
    if prev is not None:
        out += b" /Prev %d" % prev
    out += b" >>\nstartxref\n%d\n%%%%EOF\n" % xref
    return out


def stream(d, data):
    return d.replace(b">>", b" /Length %d >>" % len(data), 1) + b"\nstream\n" + data + b"\nendstream"


cat = b"<< /Type /Catalog /Pages 2 0 R >>"
pages = b"<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 8 4] >>"
page = b"<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Resources << /XObject << /I 5 0 R >> >> >>"
content = stream(b"<< /Filter /FlateDecode >>", zlib.compress(b"q 8 0 0 4 0 0 cm /I Do Q"))
rows = b"".join(bytes([2]) + bytes(range(y, y + 8)) for y in range(4))
image = stream(b"<< /Subtype /Image /Width 8 /Height 4 /ColorSpace /DeviceGray /BitsPerComponent 8 "
               b"/Filter /FlateDecode /DecodeParms << /Predictor 15 /Columns 8 >> >>", zlib.compress(rows))
seeds = {
    "flate.pdf": build([cat, pages, page, content, image]),
    "a85.pdf": build([cat, pages, page, stream(b"<< /Filter [/ASCII85Decode] >>", b"87cURD]i,\"Ebo80~>"), image]),
    "prev-loop.pdf": build([cat, pages, page, content, image], prev=0),
    "huge-ref.pdf": build([cat, pages, page, b"<< /X 2000000000 0 R /Y 8388607 0 R >>", image]),
    "nesting.pdf": build([cat, pages, page, b"[" * 2000, image]),
    "length.pdf": build([cat, pages, page, b"<< /Length 99999 >>\nstream\nab\nendstream", image]),
    "cycle.pdf": build([cat, b"<< /Type /Pages /Kids [2 0 R 3 0 R] /Count 2 >>", b"<< /Parent 2 0 R /Kids [2 0 R] >>",
                        content, image]),
    "info.pdf": build([cat, pages, page, content, b"<< /Title (\xfe\xff\x00A) >>"], b"/Info 5 0 R"),
}
jb2 = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "imgforge", "lib", "jbig2", "jbt", "jb2fixtures",
                   "symbols")


def fixture(name):
    with open(os.path.join(jb2, name), "rb") as f:
        return f.read()


def jbig2_image(data, globals_ref=None):
    parms = b" /DecodeParms << /JBIG2Globals %d 0 R >>" % globals_ref if globals_ref else b""
    # The length goes first: stream() would put it into the parameters' dictionary.
    return stream(b"<< >>", data).replace(b" >>", b" /Subtype /Image /Width 64 /Height 48 /ColorSpace /DeviceGray "
                                          b"/BitsPerComponent 1 /Filter /JBIG2Decode" + parms + b" >>", 1)


two_pages = b"<< /Type /Pages /Kids [3 0 R 7 0 R] /Count 2 /MediaBox [0 0 64 48] >>"
page2 = b"<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Resources << /XObject << /I 8 0 R >> >> >>"
jb2_content = stream(b"<< >>", b"q 64 0 0 48 0 0 cm /I Do Q")
seeds["jbig2-globals.pdf"] = build([cat, two_pages, page, jb2_content,
                                    jbig2_image(fixture("globals_two_dicts.jb2"), 6),
                                    stream(b"<< >>", fixture("globals_two_dicts.jb2g")), page2,
                                    jbig2_image(fixture("globals_two_dicts.jb2"), 6)])
seeds["jbig2-noglobals.pdf"] = build([cat, pages.replace(b"8 4", b"64 48"), page, jb2_content,
                                      jbig2_image(fixture("text_t0_c0.jb2"))])
# A globals stream that is JBIG2-coded with itself as its globals.
seeds["jbig2-globals-loop.pdf"] = build([cat, pages.replace(b"8 4", b"64 48"), page, jb2_content,
                                         jbig2_image(fixture("globals_two_dicts.jb2"), 6),
                                         jbig2_image(fixture("globals_two_dicts.jb2g"), 6)])
folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "seeds", "pdfread")
os.makedirs(folder, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
