#!/usr/bin/env python3
"""Seeds of the tiff7 and readtifql fuzz targets: small files that libtiff's tools write
(strips of several codings, tiles, big-endian, two pages), and hand-made hostile trees: an
IFD chain that loops, a SubIFD that points back to its parent, entry and value counts past
the end of the file, and offsets near 2^32. The first byte of a tiff7 seed picks the I/O
back end (bit 0); readtifql seeds are the files themselves."""
import os, struct, subprocess, tempfile

here = os.path.dirname(os.path.abspath(__file__))
out7 = os.path.join(here, "seeds", "tiff7")
outq = os.path.join(here, "seeds", "readtifql")


def put(name, data):
    for folder, prefix in ((out7, b"\x00"), (outq, b"")):
        with open(os.path.join(folder, name), "wb") as f:
            f.write(prefix + data)


def ifd(entries, next_offset):
    b = struct.pack("<H", len(entries))
    for tag, typ, count, value in entries:
        b += struct.pack("<HHII", tag, typ, count, value)
    return b + struct.pack("<I", next_offset)


hdr = b"II*\x00" + struct.pack("<I", 8)
page = [(256, 3, 1, 8), (257, 3, 1, 2), (259, 3, 1, 1), (273, 4, 1, 60), (278, 3, 1, 2),
        (279, 4, 1, 2), (297, 3, 2, 0x10000)]
put("loop.tif", hdr + ifd(page, 8) + b"\xff\x00")
put("subifd_cycle.tif", hdr + ifd([(256, 3, 1, 8), (297, 3, 2, 0x10000), (330, 4, 1, 8)], 0))
put("count_past_file.tif", hdr + ifd([(256, 3, 1, 8), (273, 4, 0x40000000, 20), (279, 4, 0x7fffffff, 8),
                                      (297, 3, 2, 0x10000)], 0))
put("offsets_near_4g.tif", hdr + ifd([(256, 3, 1, 8), (257, 3, 1, 2), (273, 4, 1, 0xfffffff0),
                                      (279, 4, 1, 0x20), (297, 3, 2, 0x10000), (330, 4, 2, 0xfffffffc),
                                      (34694, 13, 1, 0xfffffff8)], 0xfffffffc))
put("entries_past_file.tif", hdr + struct.pack("<H", 0xffff) + b"\x00" * 20)

with tempfile.TemporaryDirectory() as t:
    src = os.path.join(t, "s.tif")
    subprocess.run(["convert", "-seed", "2", "-size", "19x13", "plasma:", "-depth", "8", "-compress", "none", src],
                   check=True)
    bw = os.path.join(t, "b.tif")
    subprocess.run(["convert", src, "-type", "bilevel", "-depth", "1", "-compress", "none", bw], check=True)
    for name, options, source in (("none.tif", ["-c", "none", "-r", "4"], src), ("lzw_be.tif", ["-B", "-c", "lzw"], src),
                                  ("zip_tiled.tif", ["-c", "zip", "-t", "-w", "16", "-l", "16"], src),
                                  ("g3.tif", ["-c", "g3", "-r", "5"], bw), ("g4_lsb.tif", ["-c", "g4", "-f", "lsb2msb"], bw)):
        dst = os.path.join(t, name)
        subprocess.run(["tiffcp"] + options + [source, source, dst], check=True)
        subprocess.run(["tiffset", "-s", "297", "0", "2", dst], check=True)
        with open(dst, "rb") as f:
            put(name, f.read())
