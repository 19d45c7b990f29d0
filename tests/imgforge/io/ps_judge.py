#!/usr/bin/env python3
"""Judges a PostScript file written by writeps, with Ghostscript and a reader of its own.

    ps_judge.py FILE [--eps] [--no-bbox] [--render DEVICE WIDTH HEIGHT [WANT]]
                [--data ENCODING ROWS ROW_BYTES]

Prints key=value lines:
  dsc        "ok" when every header comment comes before the first other line, there is no
             empty line in the header and "%%EndComments" closes it; else what is wrong
  bbox       the file's "%%BoundingBox" values; gs_bbox what gs -sDEVICE=bbox measures (its
             exact box rounded), unless --no-bbox
  render     "ok" when gs renders the page without error; max_diff and psnr compare the
             rendered samples (ppmraw: RGB, pamcmyk32: CMYK) with WANT (raw 8-bit samples
             of that device, WIDTH x HEIGHT); out the rendered file's path
  data       for "hex", "85" or "flate": "ok" when the inline data decode (hexadecimal in
             lines of 64 digits but the last of each row, base64.a85decode(adobe=True),
             zlib) to the bytes of ROWS; else what differs
"""
import base64
import math
import os
import re
import subprocess
import sys
import zlib


def dsc(text):
    lines = text.split("\n")
    if not lines[0].startswith("%!PS-Adobe-3.0"):
        return "first line " + lines[0][:40]
    for n, line in enumerate(lines[1:], 2):
        if line == "%%EndComments":
            return "ok"
        if line == "":
            return "empty line %d in the header" % n
        if not line.startswith("%%"):
            return "line %d ends the header: %s" % (n, line[:40])
    return "no %%EndComments"


def gs(args):
    return subprocess.run(["gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE"] + args,
                          capture_output=True, timeout=120)


def read_pnm(path):
    data = open(path, "rb").read()
    if data.startswith(b"P7"):
        head_end = data.index(b"ENDHDR\n") + 7
        head = data[:head_end].decode()
        w = int(re.search(r"WIDTH (\d+)", head).group(1))
        h = int(re.search(r"HEIGHT (\d+)", head).group(1))
        return w, h, data[head_end:]
    fields = []
    at = 2
    while len(fields) < 3:
        m = re.compile(rb"\s*(#[^\n]*\n\s*)*(\d+)").match(data, at)
        fields.append(int(m.group(2)))
        at = m.end()
    return fields[0], fields[1], data[at + 1:]


def image_data(text_bytes):
    """The bytes after the image operator's line, up to the end of the file."""
    for marker in (b"ImageDict image\n", b" colorimage\n", b"} image\n"):
        at = text_bytes.find(marker)
        if at >= 0:
            return text_bytes[at + len(marker):]
    return None


def check_data(raw, encoding, rows_path, row_bytes):
    want = open(rows_path, "rb").read()
    data = image_data(raw)
    if data is None:
        return "no image operator"
    if encoding == "85":
        end = data.index(b"~>") + 2
        for line in data[:end].split(b"\n")[:-1]:
            if len(line) > 68:
                return "line of %d characters" % len(line)
        got = base64.a85decode(data[:end], adobe=True)
    elif encoding == "flate":
        d = zlib.decompressobj()
        got = d.decompress(data)
        if not d.eof:
            return "flate stream not ended"
    elif encoding == "hex":
        # Level 1 reads the rows with readhexstring: no end mark.
        end = data.find(b">")
        if end < 0:
            end = data.index(b"\nrestore\n") if b"\nrestore\n" in data else data.index(b"\ngrestore\n")
        lines = data[:end].split(b"\n")
        row_lines = (row_bytes * 2 + 63) // 64
        for n, line in enumerate(l for l in lines if l):
            last = n % row_lines == row_lines - 1
            if not last and len(line) != 64:
                return "hex line %d of %d digits" % (n, len(line))
        got = bytes.fromhex(data[:end].decode().replace("\n", ""))
    else:
        return "unknown encoding " + encoding
    if got != want:
        n = next((i for i in range(min(len(got), len(want))) if got[i] != want[i]), min(len(got), len(want)))
        return "decoded %d bytes, want %d, first difference at %d" % (len(got), len(want), n)
    return "ok"


def main():
    path = sys.argv[1]
    args = sys.argv[2:]
    eps = "--eps" in args
    raw = open(path, "rb").read()
    text = raw.decode("latin-1")
    print("dsc=" + dsc(text))
    m = re.search(r"^%%BoundingBox: (.*)$", text, re.M)
    print("bbox=" + (m.group(1) if m else "(none)"))
    if "--no-bbox" in args:
        r = subprocess.CompletedProcess([], 0, b"", b"")
    else:
        r = gs(["-sDEVICE=bbox"] + (["-dEPSCrop"] if eps else []) + [path])
    # The exact box, rounded: the integer one is rounded outward past a rounding error.
    m = re.search(r"%%HiResBoundingBox: (.*)", r.stderr.decode("latin-1"))
    print("gs_bbox=" + (" ".join(str(int(math.floor(float(v) + 0.5))) for v in m.group(1).split()) if m else "(none)"))
    if "--render" in args:
        k = args.index("--render")
        device, w, h = args[k + 1], int(args[k + 2]), int(args[k + 3])
        want = args[k + 4] if len(args) > k + 4 and not args[k + 4].startswith("--") else None
        out = path + "." + ("pam" if device == "pamcmyk32" else "ppm")
        r = gs(["-sDEVICE=" + device, "-r72", "-dGraphicsAlphaBits=1", "-dTextAlphaBits=1"] +
               # Level 1 documents set no page size.
               (["-dEPSCrop"] if eps else ["-dDEVICEWIDTHPOINTS=%d" % w, "-dDEVICEHEIGHTPOINTS=%d" % h, "-dFIXEDMEDIA"]) +
               ["-sOutputFile=" + out, path])
        ok = r.returncode == 0 and b"Error" not in r.stdout + r.stderr and os.path.exists(out)
        print("render=" + ("ok" if ok else "failed: " + (r.stdout + r.stderr).decode("latin-1")[:300].replace("\n", " ")))
        print("out=" + out)
        if ok and want:
            gw, gh, got = read_pnm(out)
            ref = open(want, "rb").read()
            spp = {"pamcmyk32": 4, "pgmraw": 1}.get(device, 3)
            if (gw, gh) != (w, h):
                print("size=%dx%d" % (gw, gh))
            else:
                got = got[:w * h * spp]
                diffs = [abs(a - b) for a, b in zip(got, ref)]
                mse = sum(d * d for d in diffs) / max(1, len(diffs))
                print("max_diff=%d" % max(diffs))
                print("psnr=%.3f" % (99.0 if mse == 0 else 10 * math.log10(255 * 255 / mse)))
    if "--data" in args:
        k = args.index("--data")
        print("data=" + check_data(raw, args[k + 1], args[k + 2], int(args[k + 3])))


if __name__ == "__main__":
    main()
