#!/usr/bin/env python3
"""An independent model of the engine's internal image file and its directory form.

Typed from the format's tables, not from the engine's code: the text header ("[ID]" first
with format, binary (four zero bytes), version and architecture, then "[Raster]",
"[Encoding]", "[Photometry]", other sections in order, "[End]" without a line end, then
0x0C 0x0A), the raw scanlines (each the part entries' byte runs in order), the byte order
word ("type 1" big-endian, "type 2" little-endian; 9- to 16-bit samples swap in 2-byte
units, wider ones in 4-byte units), the older "2.0" header and the directory form (one
internal file per part named by the colour space's name set, "%d.int", "mask%d.int",
"omega%d.int", and an optional "header" file whose "Files" section names them).

Used as a library by other test scripts and from the command line by the C++ tests:

  intfile.py fixtures DIR     writes the fixture files and DIR/cases.txt (see fixtures())
  intfile.py describe PATH    prints the image a file or directory holds, as the model
                              reads it: "color parts_i parts_m parts_o pixels scanlines"
                              and the MD5 of its scanlines (machine order)
"""
import hashlib
import os
import struct
import sys

# Colour-space keywords by code, as far as these files use them.
COLOR_NAMES = {0: "UnknownColor", 1: "grayLinear", 2: "rgbLinear", 3: "yesLinear",
               4: "cielab", 5: "cieluv", 6: "cmykLinear", 7: "xyz", 8: "yhs",
               11: "BuildMap", 14: "MultiPart", 15: "YCbCr"}

# Name sets of the directory form in the order a reader tries them; grey last.
NAME_SETS = [
    ("rgbLinear", ["r", "g", "b"]),
    ("yesLinear", ["y", "e", "s"]),
    ("cielab", ["l", "a", "b"]),
    ("cieluv", ["l", "u", "v"]),
    ("xyz", ["x", "y", "z"]),
    ("yhs", ["y", "h", "s"]),
    ("YCbCr", ["y", "c1", "c2"]),
    ("cmykLinear", ["c", "m", "y", "k"]),
    ("grayLinear", ["y"]),
]


def unit_of(bits):
    return 1 if bits <= 8 else (2 if bits <= 16 else 4)


def calc_bytes_array(bits, samples, pixels):
    """Bytes per scanline of each part entry by the engine's line rule."""
    out = []
    for b in bits:
        n = (samples * pixels * b + 7) // 8
        u = unit_of(b)
        out.append((n + u - 1) // u * u)
    # An entry is lengthened so the next one starts on its own unit.
    offset = 0
    for i in range(len(out)):
        offset += out[i]
        if i + 1 < len(out):
            u = unit_of(bits[i + 1])
            pad = (-offset) % u
            out[i] += pad
            offset += pad
    if out:
        u = unit_of(bits[0])
        pad = (-sum(out)) % u
        out[-1] += pad
    return out


class Image:
    """An image: layout and scanline data in machine (little-endian) order."""

    def __init__(self, pixels, scanlines, parts=(1, 0, 0), bits=(8,), interleave="scanline",
                 color="grayLinear", data=None, sections=(), alignment=0, seed=1):
        self.pixels, self.scanlines = pixels, scanlines
        self.parts = tuple(parts)
        self.interleave = interleave
        self.color = color
        total = sum(self.parts)
        self.entries = 1 if interleave == "pixel" else total
        self.samples = total if interleave == "pixel" else 1
        self.bits = list(bits) if len(bits) == self.entries else [bits[0]] * self.entries
        self.bytes = calc_bytes_array(self.bits, self.samples, pixels)
        self.alignment = alignment
        self.sections = list(sections)  # [(name, [(field, value), ...]), ...] after Photometry
        if data is None:
            data = pattern(self.line_bytes() * scanlines, seed)
        self.data = bytes(data)

    def line_bytes(self):
        return sum(self.bytes)


def pattern(n, seed):
    """Deterministic bytes; the same generator in any language is a byte of a 32-bit LCG."""
    out = bytearray(n)
    x = seed & 0xFFFFFFFF
    for i in range(n):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (x >> 16) & 0xFF
    return bytes(out)


def ints(values):
    return " ".join(str(v) for v in values)


def header(img, arch="type 2", version="2.1", old_mask=False):
    """The header text with its end mark."""
    lines = ["[ID]", "format: internal", "binary: \0\0\0\0", "version: " + version]
    if version == "2.1":
        lines.append("architecture: " + arch)
    lines += ["", "[Raster]", "pixels: %d" % img.pixels, "scanlines: %d" % img.scanlines, ""]
    lines.append("[Encoding]")
    if version == "2.1":
        lines += ["imageParts: " + ints(img.parts), "bytes/sl: " + ints(img.bytes),
                  "bits/sample: " + ints(img.bits), "interleave: " + img.interleave]
        if img.alignment:
            lines.append("alignment: %d" % img.alignment)
    else:
        # 2.0: one size for every image part; the mask entry by its own fields.
        lines += ["imageParts: %d" % img.parts[0], "bytes/sl: %d" % img.bytes[0],
                  "bits/sample: %d" % img.bits[0]]
        if img.parts[1]:
            m = img.parts[0]
            lines += ["maskBits/sample: %d" % img.bits[m], "maskBytes/sl: %d" % img.bytes[m]]
    lines += ["", "[Photometry]", "name: " + img.color]
    for name, fields in img.sections:
        lines += ["", "[%s]" % name] + ["%s: %s" % f for f in fields]
    lines += ["", "[End]"]
    return "\n".join(lines).encode("latin-1") + b"\x0c\x0a"


def swapped(img):
    """The data with every entry's samples in the other byte order."""
    out = bytearray(img.data)
    line = img.line_bytes()
    for row in range(img.scanlines):
        at = row * line
        for b, n in zip(img.bits, img.bytes):
            u = 1 if b <= 8 else (2 if b <= 16 else 4)
            if u > 1:
                for k in range(at, at + n - n % u, u):
                    out[k:k + u] = out[k:k + u][::-1]
            at += n
    return bytes(out)


def write_file(path, img, arch="type 2", version="2.1"):
    data = swapped(img) if arch == "type 1" else img.data
    with open(path, "wb") as f:
        f.write(header(img, arch, version) + data)


def parse_header(blob):
    """(sections as [(name, {field: value})], offset of the data)."""
    end = blob.index(b"[End]")
    ff = blob.index(b"\x0c", end)
    nl = blob.index(b"\x0a", ff)
    sections = []
    for raw in blob[:end].split(b"\n"):
        text = raw.decode("latin-1")
        if text.startswith("[") and text.endswith("]"):
            sections.append((text[1:-1], {}))
        elif ":" in text and sections:
            k, v = text.split(":", 1)
            sections[-1][1][k.strip()] = v[1:] if v.startswith(" ") else v
    return sections, nl + 1


def field(sections, section, name, default=None):
    for s, fields in sections:
        if s.lower() == section.lower() and name in fields:
            return fields[name]
    return default


def read_file(path):
    """The image of an internal file (data in machine order)."""
    blob = open(path, "rb").read()
    sections, at = parse_header(blob)
    assert sections[0][0] == "ID"
    version = field(sections, "ID", "version")
    pixels = int(field(sections, "Raster", "pixels"))
    scanlines = int(field(sections, "Raster", "scanlines"))
    parts = [int(v) for v in field(sections, "Encoding", "imageParts", "1 0 0").split()]
    parts += [0] * (3 - len(parts))
    if version == "2.0":
        bits = [int(field(sections, "Encoding", "bits/sample"))] * parts[0]
        nbytes = [int(field(sections, "Encoding", "bytes/sl"))] * parts[0]
        mb, mn = field(sections, "Encoding", "maskBits/sample"), field(sections, "Encoding", "maskBytes/sl")
        if mb is not None and mn is not None:
            bits.append(int(mb))
            nbytes.append(int(mn))
            parts[1] = 1
        interleave = "scanline"
    else:
        bits = [int(v) for v in field(sections, "Encoding", "bits/sample").split()]
        nbytes = [int(v) for v in field(sections, "Encoding", "bytes/sl").split()]
        interleave = field(sections, "Encoding", "interleave", "scanline")
    img = Image(pixels, scanlines, parts, bits, interleave, field(sections, "Photometry", "name", ""),
                data=b"")
    img.bits, img.bytes = bits, nbytes
    img.data = blob[at:at + img.line_bytes() * scanlines]
    if field(sections, "ID", "architecture", "") in ("type 1", "big"):
        img.data = swapped(img)
    return img


def split_parts(img):
    """Each part's byte runs, for the directory form (scanline interleave)."""
    runs = [bytearray() for _ in img.bytes]
    line = img.line_bytes()
    for row in range(img.scanlines):
        at = row * line
        for i, n in enumerate(img.bytes):
            runs[i] += img.data[at:at + n]
            at += n
    return [bytes(r) for r in runs]


def part_names(img, names=None):
    total = sum(img.parts)
    if names is None:
        names = next((n for c, n in NAME_SETS if c == img.color and len(n) == img.parts[0]), None)
        names = [n + ".int" for n in names] if names else ["%d.int" % i for i in range(img.parts[0])]
    names = list(names) + ["mask%d.int" % i for i in range(img.parts[1])]
    names += ["omega%d.int" % i for i in range(img.parts[2])]
    assert len(names) == total
    return names


def write_directory(path, img, with_header=True, names=None, listed=None):
    """Writes the directory form; listed overrides the "Files" values of the header file."""
    os.makedirs(path, exist_ok=True)
    names = part_names(img, names)
    for i, (name, run) in enumerate(zip(names, split_parts(img))):
        part = Image(img.pixels, img.scanlines, (1, 0, 0), [img.bits[i]], data=run,
                     sections=[("Comment", [("comment", "sep %d of %s image." % (i, img.color))])])
        part.bytes = [img.bytes[i]]
        blob = header(part).replace(b"architecture: type 2\n", b"")
        with open(os.path.join(path, name), "wb") as f:
            f.write(blob + run)
    if with_header:
        kinds = ["sep%d" % i for i in range(img.parts[0])] + ["mask%d" % i for i in range(img.parts[1])]
        kinds += ["omega%d" % i for i in range(img.parts[2])]
        values = listed if listed is not None else names
        lines = ["[ID]", "format: internal", "binary: \0\0\0\0", "version: 2.1", "",
                 "[Raster]", "pixels: %d" % img.pixels, "scanlines: %d" % img.scanlines, "",
                 "[Encoding]", "interleave: scanline", "", "[Photometry]", "name: " + img.color, "",
                 "[Files]"] + ["%s: %s" % kv for kv in zip(kinds, values)] + ["", "[End]"]
        with open(os.path.join(path, "header"), "wb") as f:
            f.write("\n".join(lines).encode("latin-1") + b"\x0c\x0a")


def read_directory(path):
    """The image a directory holds, read as the format says (with or without "header")."""
    hp = os.path.join(path, "header")
    files, parts = [], [0, 0, 0]
    color = None
    pixels = scanlines = None
    if os.path.exists(hp):
        sections, _ = parse_header(open(hp, "rb").read())
        color = field(sections, "Photometry", "name")
        for k, prefix in enumerate(["sep", "mask", "omega"]):
            n = 0
            while field(sections, "Files", "%s%d" % (prefix, n)) is not None:
                files.append(field(sections, "Files", "%s%d" % (prefix, n)))
                n += 1
            parts[k] = n
        pixels = int(field(sections, "Raster", "pixels"))
        scanlines = int(field(sections, "Raster", "scanlines"))
    else:
        for c, names in NAME_SETS:
            if all(os.path.exists(os.path.join(path, n + ".int")) for n in names):
                color, files = c, [n + ".int" for n in names]
                break
        else:
            color = "MultiPart"
            while os.path.exists(os.path.join(path, "%d.int" % len(files))):
                files.append("%d.int" % len(files))
        parts[0] = len(files)
        for k, prefix in ((1, "mask"), (2, "omega")):
            while os.path.exists(os.path.join(path, "%s%d.int" % (prefix, parts[k]))):
                files.append("%s%d.int" % (prefix, parts[k]))
                parts[k] += 1
    subs = [read_file(os.path.join(path, f)) for f in files]
    pixels = subs[0].pixels if pixels is None else pixels
    scanlines = subs[0].scanlines if scanlines is None else scanlines
    img = Image(pixels, scanlines, parts, [s.bits[0] for s in subs], color=color, data=b"")
    img.bytes = [s.bytes[0] for s in subs]
    data = bytearray()
    for row in range(scanlines):
        for s in subs:
            n = s.bytes[0]
            data += s.data[row * n:(row + 1) * n]
    img.data = bytes(data)
    return img


def describe(path):
    img = read_directory(path) if os.path.isdir(path) else read_file(path)
    return "%s %d %d %d %d %d %s" % (img.color, img.parts[0], img.parts[1], img.parts[2],
                                     img.pixels, img.scanlines, hashlib.md5(img.data).hexdigest())


def fixtures(out):
    """Writes the fixtures. cases.txt lines: kind name expectation...

    file NAME           NAME.int read by readint and written by writeint gives NAME.want
    dir NAME DESCRIBE   directory NAME reads as DESCRIBE (color parts pixels scanlines md5)
    baddir NAME         directory NAME is refused by readint
    example             example.int: the 512 x 512 grey image; example.raw its scanlines
    """
    cases = []

    def file_case(name, img, arch="type 2", version="2.1", want=None):
        write_file(os.path.join(out, name + ".int"), img, arch, version)
        with open(os.path.join(out, name + ".want"), "wb") as f:
            f.write(header(want or img) + (want or img).data)
        cases.append("file " + name)

    grey = Image(512, 512, seed=7)
    write_file(os.path.join(out, "example.int"), grey)
    with open(os.path.join(out, "example.raw"), "wb") as f:
        f.write(grey.data)
    cases.append("example")

    file_case("bits1", Image(37, 5, bits=(1,)))
    file_case("bits8_rgb", Image(9, 4, (3, 0, 0), (8,), color="rgbLinear"))
    file_case("bits16", Image(5, 3, bits=(16,)))
    file_case("bits32", Image(3, 3, bits=(32,)))
    file_case("pixel_rgb16", Image(7, 2, (3, 0, 0), (16,), "pixel", "rgbLinear"))
    file_case("mask_omega", Image(11, 3, (3, 1, 1), (8, 8, 8, 1, 16), color="rgbLinear"))
    file_case("sections", Image(6, 2, sections=[("Origin", [("resolution", "300.000000")]),
                                                ("Info", [("note", "kept")]),
                                                ("Comment", [("comment", "second")])]))
    # Big-endian files read swapped and are written back in this machine's order.
    for name, bits in (("type1_16", (16,)), ("type1_32", (32,)), ("type1_mixed", (8, 16, 32))):
        parts = (len(bits), 0, 0)
        img = Image(5, 3, parts, bits, color="rgbLinear" if len(bits) == 3 else "grayLinear")
        file_case(name, img, arch="type 1", want=img)
    # 2.0: no architecture and no interleave; the image parts share one size; a mask entry.
    old = Image(6, 4, (3, 1, 0), (8, 8, 8, 1), color="rgbLinear")
    file_case("v20_mask", old, version="2.0", want=old)
    lone = Image(6, 2)
    file_case("v20_one_part", lone, version="2.0", want=lone)
    # A 2.0 mapped image: its colour code is read as 0, its name travels on.
    mapped = Image(4, 2, color="BuildMap")
    file_case("v20_buildmap", mapped, version="2.0", want=mapped)

    def dir_case(name, img, **kw):
        write_directory(os.path.join(out, name), img, **kw)
        cases.append("dir %s %s" % (name, describe(os.path.join(out, name))))

    dir_case("d_yes", Image(8, 3, (3, 0, 0), color="yesLinear"), with_header=False)
    dir_case("d_grey", Image(8, 3), with_header=False)
    dir_case("d_cmyk", Image(9, 2, (4, 0, 0), color="cmykLinear"), with_header=False)
    dir_case("d_cmyk_header", Image(9, 2, (4, 0, 0), color="cmykLinear"))
    dir_case("d_multi", Image(5, 2, (5, 0, 0), color="MultiPart"), with_header=False)
    dir_case("d_mask", Image(6, 2, (3, 1, 1), (8, 8, 8, 1, 16), color="rgbLinear"), with_header=False)
    # r, g, b and l, a, b together: the rgb set is tried first.
    rgb = Image(4, 2, (3, 0, 0), color="rgbLinear")
    dir_case("d_rgb_lab", rgb, with_header=False)
    lab = Image(4, 2, (3, 0, 0), color="cielab", seed=3)
    write_directory(os.path.join(out, "d_rgb_lab"), lab, with_header=False)
    cases[-1] = "dir d_rgb_lab " + describe(os.path.join(out, "d_rgb_lab"))
    assert cases[-1].split()[2] == "rgbLinear"

    many = Image(2, 1, (37, 0, 0), color="MultiPart")
    write_directory(os.path.join(out, "bad_37"), many, with_header=False)
    cases.append("baddir bad_37")
    write_directory(os.path.join(out, "bad_escape"), Image(4, 1), listed=["../x"])
    cases.append("baddir bad_escape")
    with open(os.path.join(out, "cases.txt"), "w") as f:
        f.write("\n".join(cases) + "\n")


def main(argv):
    if len(argv) == 3 and argv[1] == "fixtures":
        os.makedirs(argv[2], exist_ok=True)
        fixtures(argv[2])
        return 0
    if len(argv) == 3 and argv[1] == "describe":
        print(describe(argv[2]))
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
