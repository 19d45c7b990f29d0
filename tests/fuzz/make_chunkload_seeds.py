"""Makes the seeds of the chunk-loader fuzz target: one small valid stream per built-in
header format (a header, its end mark, then data in that format's framing), behind the
byte that sets the lines per call.

    python3 tests/fuzz/make_chunkload_seeds.py tests/fuzz/seeds/chunkload
"""
import os
import struct
import sys

MARK = b"\x0c\n"


def header(*sections):
    return ("\n\n".join(sections) + "\n\n[End]").encode("ascii") + MARK


def frame(data, lines, flags, order):
    return struct.pack(order + "4I", len(data), lines, 0, flags) + data


def main(out):
    os.makedirs(out, exist_ok=True)
    seeds = {}
    seeds["internal21_be16.bin"] = header(
        "[ID]\nformat: internal\nversion: 2.1\narchitecture: type 1",
        "[Raster]\npixels: 3\nscanlines: 4",
        "[Encoding]\nimageParts: 2 0 0\nbits/sample: 16 8\nbytes/sl: 6 3\ninterleave: scanline",
    ) + bytes(range(36))
    seeds["internal21_jpeg.bin"] = header(
        "[ID]\nformat: internal\nversion: 2.1",
        "[Raster]\npixels: 8\nscanlines: 8",
        "[Encoding]\nimageParts: 1 0 0\nbits/sample: 8\nbytes/sl: 8",
        "[Compression]\ncompressors: jpeg(q 75)",
    ) + b"\xff\xd8" + bytes(100) + b"\xff\xd9"
    seeds["internal20_mask.bin"] = header(
        "[ID]\nformat: internal\nversion: 2.0",
        "[Raster]\npixels: 4\nscanlines: 2",
        "[Encoding]\nimageParts: 3\nbits/sample: 8\nbytes/sl: 4\nmaskBits/sample: 1\nmaskBytes/sl: 1",
    ) + bytes(26)
    rows = struct.pack(">6H", 1, 2, 3, 0xFFFF, 0x1234, 0)
    seeds["imageext_be16.bin"] = header(
        "[ID]\nformat: image-ext\nversion: 1.0\narchitecture: type 1",
        "[Raster]\npixels: 3\nscanlines: 2",
        "[Encoding]\nimageParts: 1 0 0\nbits/sample: 16\nbytes/sl: 6\ninterleave: scanline",
    ) + frame(rows[:6], 1, 0, ">") + frame(rows[6:], 1, 1, ">")
    seeds["pixr_le.bin"] = header(
        "[ID]\nformat: pixr\nversion: 1.0\narchitecture: type 2",
        "[Raster]\npixels: 32\nscanlines: 2\nframe: 0",
        "[Encoding]\nparts: 1 0 0\noffset: 0\nbits/sample: 1\nbytes/sl: 4",
    ) + frame(bytes(8), 2, 0x21, "<")
    entry = struct.pack(">3id", 1, 2, 3, 1.5)
    seeds["info_be.bin"] = header(
        "[ID]\nformat: info\nversion: 1.0\narchitecture: type 1",
        '[Info]\nentries: 2\nfield-0: "counts:3i"\nfield-1: "mean:f"',
        "[Encoding]\nname: packed\nbytes/entry: 20",
    ) + frame(entry + entry, 2, 1, ">")
    seeds["pixelstream.bin"] = header(
        "[ID]\nformat: pixelstream\nversion: 1.0-ascii",
        "[Encoding]\nimageParts: 3 0 0\nbits/sample: 16",
    ) + b" 1 2 3\n 400 500 600\n 7 8 9\n"
    seeds["pixelstream_complex.bin"] = header(
        "[ID]\nformat: pixelstream\nversion: 1.0-ascii",
        "[Encoding]\nimageParts: 1 0 0\nbits/sample: 64",
    ) + b" 0.5 -1\n 2e3 0.25\n"
    # The target takes its first byte as the lines asked for per call: 1, 2 and 3 in turn.
    for i, (name, data) in enumerate(sorted(seeds.items())):
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes([i % 3 + 1]) + data)


if __name__ == "__main__":
    main(sys.argv[1])
