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


def put(name, data, readtifql_refuses=False):
    """Writes a seed of both targets; one readtifql must refuse is named "refused-" there."""
    for folder, prefix, refused in ((out7, b"\x00", False), (outq, b"", readtifql_refuses)):
        with open(os.path.join(folder, ("refused-" if refused else "") + name), "wb") as f:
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
put("entries_past_file.tif", hdr + struct.pack("<H", 0xffff) + b"\x00" * 20, True)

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
            put(name, f.read(), name == "lzw_be.tif")  # readtifql reads no LZW


def tiff(dirs):
    """A little-endian file of directories laid out in order: each is (entries, data, subs)
    where data is the strip, entries (tag, type, count, value) with value None for the
    strip offset, and subs the indices of directories that are its SubIFDs."""
    body = b""
    offsets, strip_at = [], []
    at = 8
    for entries, data, subs in dirs:
        strip_at.append(at)
        at += (len(data) + 3) & ~3
        offsets.append(at)
        at += 2 + 12 * (len(entries) + (1 if subs else 0)) + 4 + (4 * len(subs) if len(subs) > 1 else 0)
    for i, (entries, data, subs) in enumerate(dirs):
        body += data + b"\x00" * (((len(data) + 3) & ~3) - len(data))
        e = []
        for tag, typ, count, value in entries:
            if value is None:
                value = strip_at[i]
            e.append((tag, typ, count, value))
        if subs:
            sub_data = offsets[i] + 2 + 12 * (len(e) + 1) + 4
            e.append((330, 4, len(subs), offsets[subs[0]] if len(subs) == 1 else sub_data))
        e.sort()
        body += ifd(e, 0)
        if len(subs) > 1:
            body += b"".join(struct.pack("<I", offsets[s]) for s in subs)
    return b"II*\x00" + struct.pack("<I", offsets[0]) + body


def image(layer, w, h, bits, spp, photo, data, x=0, y=0, subfile=16, base=None):
    e = [(254, 4, 1, subfile), (256, 3, 1, w), (257, 3, 1, h), (258, 3, 1, bits), (259, 3, 1, 1),
         (262, 3, 1, photo), (277, 3, 1, spp), (278, 3, 1, h), (297, 3, 2, 0x10000),
         (34732, 3, 2, layer | (1 << 16))]
    if base is not None:
        e.append((434, 3, 1, base))
        e += [(273, 4, 1, 0), (279, 4, 1, 0)]
    else:
        e += [(273, 4, 1, None), (279, 4, 1, len(data))]
    return e


mask = bytes([0x0f, 0xf0] * 6)
put("mixed.tif", tiff([(image(2, 16, 6, 1, 1, 0, mask, subfile=18), mask, [1, 2, 3]),
                       (image(1, 16, 6, 8, 1, 1, b"", base=200), b"", []),
                       (image(3, 8, 3, 8, 1, 1, bytes(range(24))), bytes(range(24)), []),
                       (image(4, 16, 6, 1, 1, 0, mask[::-1]), mask[::-1], [])]))
