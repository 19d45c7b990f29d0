"""Independent peers for the PDF filter and dictionary tests.

  encode DIR   for every DIR/NAME.raw: NAME.py85 (base64.a85encode, adobe=True, without
               the "<~" that PDF streams do not carry) and NAME.pyhex (bytes.hex, then ">")
  check DIR    for every DIR/NAME.raw, our outputs are judged: NAME.our85 by
               base64.a85decode(adobe=True), NAME.ourhex by bytes.fromhex, and NAME.ourrl,
               NAME.ourlzw, NAME.ourlzw0 (EarlyChange 0) by qpdf: they are wrapped as
               streams in one minimal PDF, which must pass qpdf --check, and each stream's
               data as qpdf's filters decode it (--decode-level=specialized, stream data
               written to files) must equal NAME.raw. Prints one line
               per mismatch; exit status 1 when there is any.
  hash CAP KEY...  the dictionary key hash and home slot for capacity CAP, one "hash home"
               line per key (keys given as hex bytes)
"""
import base64
import glob
import os
import shutil
import subprocess
import sys


def encode(d):
    for raw in glob.glob(os.path.join(d, "*.raw")):
        data = open(raw, "rb").read()
        stem = raw[:-4]
        a85 = base64.a85encode(data, adobe=True)
        assert a85.startswith(b"<~")
        open(stem + ".py85", "wb").write(a85[2:])
        open(stem + ".pyhex", "wb").write(data.hex().encode() + b">")


def minimal_pdf(streams):
    """A PDF with one page and the given (dictionary text, data) streams as objects 4 on."""
    objs = [b"<< /Type /Catalog /Pages 2 0 R >>",
            b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>"]
    for extra, data in streams:
        objs.append(b"<< /Length %d %s >>\nstream\n" % (len(data), extra) + data +
                    b"\nendstream")
    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for i, body in enumerate(objs, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
    return bytes(out)


def check(d):
    if shutil.which("qpdf") is None:
        print("qpdf is missing")
        return 1
    bad = []
    streams = []  # (what, expected, dictionary text, data)
    for raw in sorted(glob.glob(os.path.join(d, "*.raw"))):
        data = open(raw, "rb").read()
        stem = raw[:-4]
        name = os.path.basename(stem)
        try:
            if base64.a85decode(open(stem + ".our85", "rb").read(), adobe=True) != data:
                bad.append(name + ": ASCII85 differs")
        except ValueError as e:
            bad.append(name + ": ASCII85 rejected: %s" % e)
        hexed = open(stem + ".ourhex", "rb").read()
        if not hexed.endswith(b">") or bytes.fromhex(hexed[:-1].decode()) != data:
            bad.append(name + ": ASCIIHex differs")
        if hexed[:-1] != data.hex().upper().encode():
            bad.append(name + ": ASCIIHex not upper-case pairs")
        for ext, extra in ((".ourrl", b"/Filter /RunLengthDecode"),
                           (".ourlzw", b"/Filter /LZWDecode"),
                           (".ourlzw0", b"/Filter /LZWDecode /DecodeParms << /EarlyChange 0 >>")):
            if os.path.exists(stem + ext):  # the tests leave out some large late-change cases
                streams.append((name + ext, data, extra, open(stem + ext, "rb").read()))
    pdf = os.path.join(d, "streams.pdf")
    open(pdf, "wb").write(minimal_pdf([(extra, coded) for _, _, extra, coded in streams]))
    r = subprocess.run(["qpdf", "--check", pdf], capture_output=True)
    if r.returncode != 0:
        bad.append("qpdf --check: " + (r.stdout + r.stderr).decode(errors="replace")[:2000])
    # One qpdf run writes every stream's data, decoded by qpdf's own filters, to a file.
    prefix = os.path.join(d, "qpdf")
    r = subprocess.run(["qpdf", "--json=2", "--json-key=qpdf", "--decode-level=specialized",
                        "--json-stream-data=file", "--json-stream-prefix=" + prefix, pdf,
                        os.path.join(d, "objects.json")], capture_output=True)
    if r.returncode != 0:
        bad.append("qpdf --json: " + (r.stdout + r.stderr).decode(errors="replace")[:2000])
    for i, (what, expected, _, _) in enumerate(streams):
        out = "%s-%d" % (prefix, i + 4)
        got = open(out, "rb").read() if os.path.exists(out) else None
        if got != expected:
            bad.append("%s: qpdf gives %s bytes" % (what, "no" if got is None else len(got)))
    for line in bad:
        print(line)
    return 1 if bad else 0


def key_hash(cap, keys):
    for k in keys:
        h = 0
        for c in bytes.fromhex(k):
            h = (h + c) & 0xFFFFFFFF
            h = (h * 0xFFF1) & 0xFFFFFFFF
            h ^= h >> 16
        print(h, h % cap)


if __name__ == "__main__":
    cmd = sys.argv[1]
    if cmd == "encode":
        encode(sys.argv[2])
    elif cmd == "check":
        sys.exit(check(sys.argv[2]))
    elif cmd == "hash":
        key_hash(int(sys.argv[2]), sys.argv[3:])
