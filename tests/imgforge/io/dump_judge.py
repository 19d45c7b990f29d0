"""The text dump and header print an image or info stream as this formatter does.

Typed from the rules of the dump's summary, column table and records, not from the
operation's code. Usage: dump_judge.py CASE.json OUT.txt, where the case gives the header
(kind "image" or "info"), the arguments and the rows as hexadecimal; OUT.txt receives the
text the operation must print.
"""
import json
import struct
import sys


def digits(v):
    # the table counts 10 digits for anything from 100000 on
    for n, top in enumerate((10, 100, 1000, 10000, 100000), start=1):
        if v < top:
            return n
    return 10


def value_width(bits):
    return {64: 19, 32: 8}.get(bits) or digits((1 << bits) - 1)


def bits_at(data, start, count):
    v = 0
    for k in range(start, start + count):
        v = (v << 1) | ((data[k // 8] >> (7 - k % 8)) & 1)
    return v


INTERLEAVES = {0: "scanline", 1: "pixel", 2: "frame", 3: "compression"}
COMPRESSIONS = {0: "uncompressed", 1: "JPEG", 2: "CCITT Group 3", 3: "CCITT Group 4",
                5: "Fiala-Green", 6: "Deflate", 10: "LZW",
                -1: "Compressed, method not identified."}


def blob_heads(out, x, width, colw, d):
    centre = (colw - d) // 2
    out.append(" sl\\px" + "".join(" %*d%s " % (colw - centre, x + c, " " * centre)
                                   for c in range(width)) + "\n")
    out.append("------" + "".join(" " + "-" * colw + " " for _ in range(width)) + "\n")


def blob_range(blobs, first, count):
    if blobs:
        first = min(first, blobs - 1)
        if count:
            count = min(count, blobs - first)
    return first, count


def dump_image(c):
    pixels, lines = c["pixels"], c["lines"]
    pixel = c["interleave"] == 1
    parts = sum(c["parts"])
    entries = 1 if pixel else parts
    samples = parts if pixel else 1
    bits, bpl = c["bits"], c["bytes"]
    given = c.get("window")
    x, y, w, h = given if given else (0, 0, 4, 16)
    w, h = min(w, pixels - x), min(h, lines - y)
    nvalues = max(entries, samples)
    vbits = [bits[0 if pixel else v] for v in range(nvalues)]
    t = 2 + sum(value_width(b) for b in vbits) + nvalues - 1
    d = max(digits(x + w), digits(x))
    colw = max(t, d)
    if not given:
        w = min((max(c.get("numcolumns") or 80, 20) - 7) // (colw + 2), pixels - x)
    out = ["\n\n", "Image size:        %u x %u\n" % (pixels, lines),
           "Image blobs:       1\n",
           "Image interleave:  %s\n" % INTERLEAVES.get(c["interleave"], "<unknown>"),
           "Image compression: %s\n" % COMPRESSIONS.get(0),
           "Image parts:       (%d, %d, %d) parts\n" % tuple(c["parts"]),
           "Image bits:        (" + ", ".join("%d" % b for b in bits[:entries]) + ") bits\n",
           "Image color:       %s\n" % c["color"],
           "Window [x y w h]:  %d %d %d %d\n" % (x, y, w, h), "\n"]
    first, count = blob_range(1, *(c.get("blobs") or (0, 0)))
    if first > 0:
        return "".join(out)
    data = bytes.fromhex(c["rows"])
    row_bytes = sum(bpl[:entries])
    out.append("Blob 0:\n")
    blob_heads(out, x, w, colw, d)
    for r in range(y, y + h):
        row = data[r * row_bytes:(r + 1) * row_bytes]
        starts = [sum(bpl[:e]) for e in range(entries)]
        line = "%5d|" % r
        for col in range(w):
            vals = []
            for v in range(nvalues):
                e, s = (0, v) if pixel else (v, 0)
                b = bits[e]
                i = (x + col) * samples + s
                ent = row[starts[e]:]
                if b == 64:
                    vals.append("{%1.6f,%1.6f}" % struct.unpack_from("<ff", ent, i * 8))
                elif b == 32:
                    vals.append("%1.6f" % struct.unpack_from("<f", ent, i * 4))
                elif b == 16:  # the machine's order, as the engine holds 16-bit samples
                    vals.append("%*u" % (value_width(b), struct.unpack_from("<H", ent, i * 2)[0]))
                else:
                    vals.append("%*u" % (value_width(b), bits_at(ent, i * b, b)))
            line += " " * (colw - t) + " (" + ",".join(vals) + ") "
        out.append(line + "\n")
    out.append("\n")
    return "".join(out)


def dump_info(c):
    size = {"c": 1, "i": 4, "f": 8}
    fields = []
    for spec in c["fields"]:
        name, kind = spec.split(":")
        n = int(kind[:-1] or 1)
        fields.append((name, kind[-1], n, n * size[kind[-1]]))
    count = c["entries"]
    first, want = c.get("entries_arg") or (0, 0)
    first = min(first, count - 1)
    if want:
        want = min(want, count - first)
    out = ["\n\n", "Info size: %d entries\n" % count, "Info blobs:       <undefined>\n",
           "Entries [s c]: %d %s\n" % (first, want if want else "<all>"), "Info fields:\n"]
    for name, t, n, b in fields:
        what = {"c": "string", "i": "integer" if n == 1 else "%d integers" % n,
                "f": "double" if n == 1 else "%d doubles" % n}[t]
        out.append("    %s: %s - %d bytes\n" % (name, what, b))
    used = sum(f[3] for f in fields)
    if used < c["record_bytes"]:
        out.append("    <undefined> - %d bytes\n" % (c["record_bytes"] - used))
    out.append("\n")
    out.append("Blob 0:\n sl\\px\n------\n")
    data = bytes.fromhex(c["rows"])
    for e in range(first, count if not want else first + want):
        rec = data[e * c["record_bytes"]:]
        out.append("Entry %d:\n" % e)
        at = 0
        for name, t, n, b in fields:
            if t == "c":
                text = rec[at:at + n].split(b"\0")[0].decode("latin-1")
                out.append('%s: "%s"\n' % (name, text))
            elif t == "i":
                out.append("%s:%s\n" % (name, "".join(" %d" % v for v in struct.unpack_from("<%di" % n, rec, at))))
            else:
                out.append("%s:%s\n" % (name, "".join(" %f" % v for v in struct.unpack_from("<%dd" % n, rec, at))))
            at += b
        out.append("\n")
    out.append("\n")
    return "".join(out)


def main():
    with open(sys.argv[1]) as f:
        c = json.load(f)
    text = dump_info(c) if c["kind"] == "info" else dump_image(c)
    with open(sys.argv[2], "w", newline="") as f:
        f.write(text)


if __name__ == "__main__":
    main()
