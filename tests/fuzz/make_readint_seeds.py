"""Makes the seeds of the readint fuzz target from the independent model of the internal
file (tests/support/intfile.py): stream files of versions 2.0 and 2.1, big-endian, with
compressed data, a "pixr" stream, and directories with and without their "header" file.

    python3 tests/fuzz/make_readint_seeds.py tests/fuzz/seeds/readint
"""
import os
import struct
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import intfile  # noqa: E402

NAMES = ["header", "y.int", "r.int", "g.int", "b.int", "c.int", "m.int", "k.int",
         "e.int", "s.int", "0.int", "1.int", "mask0.int", "omega0.int", "l.int", "a.int"]


def stream_seed(img, **kw):
    with tempfile.TemporaryDirectory() as d:
        p = os.path.join(d, "x.int")
        intfile.write_file(p, img, **kw)
        return b"\x06" + open(p, "rb").read()  # 3 lines a chunk


def dir_seed(img, **kw):
    with tempfile.TemporaryDirectory() as d:
        intfile.write_directory(d, img, **kw)
        out = bytearray(b"\x05")  # directory, 2 lines a chunk
        for name in sorted(os.listdir(d)):
            blob = open(os.path.join(d, name), "rb").read()
            out += bytes([NAMES.index(name)]) + struct.pack("<I", len(blob))[:3] + blob
        return bytes(out)


def main(out):
    os.makedirs(out, exist_ok=True)
    seeds = {
        "v21_grey.bin": stream_seed(intfile.Image(9, 5)),
        "v21_rgb_mask.bin": stream_seed(intfile.Image(7, 4, (3, 1, 0), (8, 8, 8, 1), color="rgbLinear")),
        "v20.bin": stream_seed(intfile.Image(6, 4, (3, 1, 0), (8, 8, 8, 1), color="rgbLinear"), version="2.0"),
        "big_endian16.bin": stream_seed(intfile.Image(5, 4, (2, 0, 0), (16, 32)), arch="type 1"),
        "pixel16.bin": stream_seed(intfile.Image(4, 3, (3, 0, 0), (16,), "pixel", "rgbLinear")),
        "dir_cmyk_header.bin": dir_seed(intfile.Image(6, 3, (4, 0, 0), color="cmykLinear")),
        "dir_rgb_mask.bin": dir_seed(intfile.Image(5, 3, (3, 1, 1), (8, 8, 8, 1, 16), color="rgbLinear"),
                                     with_header=False),
        "dir_grey.bin": dir_seed(intfile.Image(8, 2), with_header=False),
    }
    # Compressed data: read by size, 1024 bytes a requested line.
    comp = intfile.Image(16, 16)
    text = intfile.header(comp).replace(b"\n\n[End]", b"\n\n[Compression]\ncompressors: deflate\n\n[End]")
    seeds["compressed.bin"] = b"\x02" + text + bytes(range(200))
    # A pixr stream: framed chunks of 16-byte frames, two blob lines.
    pixr = ("[ID]\nformat: pixr\nversion: 1.0\narchitecture: type 2\n\n[Raster]\npixels: 4\n"
            "scanlines: 2\nblobs: 1\n\n[Encoding]\nparts: 1 0 0\nbits/sample: 8\nbytes/sl: 4\n"
            "interleave: scanline\n\n[End]").encode() + b"\x0c\n"
    body = bytes(range(16))
    seeds["pixr.bin"] = b"\x00" + pixr + struct.pack("<4I", len(body), 4, 0, 1) + body
    for name, blob in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(blob)


if __name__ == "__main__":
    main(sys.argv[1])
