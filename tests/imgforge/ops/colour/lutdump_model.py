#!/usr/bin/env python3
"""A renderer of lutdump's PostScript colour rendering dictionary, typed from its lines.

Usage: lutdump_model.py CASES ANSWERS

Each case (tests/support/opcases.py) holds in block "table" a version 3 lookup-table file (the engine header, then nx x ny x nz nodes of
"entries" little-endian floats) whose axes use mapping codes 1 to 3 and whose input space
is rgbLinear, sRGB or cielab, and writes the dictionary lutdump's "ps:" style writes for
it, with the default label and word and no output curves, as the answer's block "ps".
"""
import struct
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[4] / "tests" / "support"))
import opcases  # noqa: E402


def fields(text):
    out, section = {}, None
    for line in text.split("\n"):
        line = line.strip()
        if line.startswith("[") and line.endswith("]"):
            section = line[1:-1]
        elif ":" in line and section:
            k, _, v = line.partition(":")
            out[(section, k.strip())] = v.strip()
    return out


class Hex:
    def __init__(self):
        self.col, self.out = 0, []

    def byte(self, v):
        if self.col + 1 > 36:
            self.out.append("\n ")
            self.col = 0
        self.out.append("%02X" % v)
        self.col += 1

    def end(self):
        self.out.append("\n")
        self.col = 0


def render(data):
    mark = data.index(b"\x0c\n")
    f = fields(data[:mark].decode("latin-1"))
    nx, ny, nz = int(f[("Raster", "pixels")]), int(f[("Raster", "scanlines")]), int(f[("Encoding", "imageParts")])
    entries = int(f[("LUT", "entries")])
    codes = [int(c) for c in f[("LUT", "mapping")].split()]
    codes = (codes * 3)[:3] if len(codes) == 1 else codes
    in_space, out_space = f[("LUT", "input_space")], f[("LUT", "output_space")]
    four = out_space.lower().startswith("cmyk")
    raw = data[mark + 2:]
    values = struct.unpack("<%df" % (nx * ny * nz * entries), raw[:4 * nx * ny * nz * entries])
    s = []
    w = s.append
    w("% LUT dumped from Hueward Table\n")
    w("%************************************************\n")
    w("% Color Rendering Dictionary from Hueward LUT *\n")
    w("% This Color rendering dictionary is created    *\n")
    w("% by dumping the contents of an Hueward LUT.  *\n")
    w("%************************************************\n")
    w("\n")
    w("/Hueward_ColorRenderingDictionary\n")
    w("  <<\n")
    w("  /ColorRenderingType 1\n")
    w("\n")
    if in_space == "rgbLinear":
        w("  % Convert from XYZ to OrvelRGB because the\n")
        w("  % LUT is designed to convert from\n")
        w("  % Orvel RGB to DeviceRGB or DeviceCMYK\n")
        w("  /MatrixLMN [\n")
        w("               2.943766 -1.094977  0.077858\n")
        w("              -1.460791  2.025750 -0.272367\n")
        w("              -0.456811  0.036024  1.451815\n")
        w("             ]\n")
        w("  /EncodeLMN [{} {} {}]\n")
        w("  /RangeLMN [0 1 0 1 0 1]\n")
        w("\n")
    elif in_space.lower() == "srgb":
        w("  % Convert from XYZ (white point D65)\n")
        w("  % to sRGB because the LUT is designed to convert from\n")
        w("  % sRGB to DeviceCMYK\n")
        w("  /MatrixLMN [\n")
        w("                3.2410  -0.9692   0.0556  \n")
        w("               -1.5374   1.8760  -0.2040  \n")
        w("               -0.4986   0.0416   1.0570  \n")
        w("             ]\n")
        w("  /EncodeLMN [ \n")
        for _ in range(3):
            w("     {dup 0.00304 le \n")
            w("        {12.92 mul} \n")
            w("        {0.41666666667 exp 1.055 mul 0.055 sub} ifelse} \n")
        w("             ]\n")
        w("  /RangeLMN [0 1 0 1 0 1]\n")
        w("\n")
    else:
        w("  % Convert from XYZ to D50 LAB because the\n")
        w("  % LUT is designed to convert from\n")
        w("  % D50 LAB to DeviceRGB or DeviceCMYK\n")
        w("  /MatrixLMN [\n")
        w("               1         0\t   0\t\n")
        w("               0         1         0    \n")
        w("               0         0         1\t\n")
        w("             ]\n")
        w("  /EncodeLMN [\n")
        for k, d in enumerate(("0.9639", "1.0000", "0.8247")):
            w("       { %s div dup 0.008856 gt \n" % d)
            w("                 {1 3 div exp} \n")
            w("                 {7.787 mul 16 116 div add} \n")
            w("                 ifelse\n")
            w("       } bind\n" if k < 2 else "       } bind ]\n")
        w("  /RangeLMN [0 1 0 1 0 1]\n")
        w("  /MatrixABC [\n")
        w("               0         1         0    \n")
        w("               1        -1         1    \n")
        w("               0         0        -1    \n")
        w("             ]\n")
    w("  % Use the ABC Encodings to get the spacings of\n")
    w("  % the grid points in the LUT.  This is done by\n")
    w("  % using a table or a functional description of\n")
    w("  % the grid spacing. \n")
    w("  /EncodeABC [\n")
    lab = in_space.lower() == "cielab"
    for a in range(3):
        w("     {\n")
        kind = "Lab"[a] if lab else "R"
        if kind == "L":
            w("       1.16 mul 0.16 sub\n")
        elif kind == "a":
            w("       500 mul 128 add 255 div\n")
        elif kind == "b":
            w("       200 mul 128 add 255 div\n")
        w("       dup 0.0 le {pop 0.0} if\n")
        w("       dup 1.0 ge {pop 1.0} if\n")
        if codes[a] == 2:
            w("       0.5 exp\n")
        elif codes[a] == 3:
            w("       1.0 3.0 div exp\n")
        w("     }\n")
    w("             ]\n")
    w("  /RangeABC [0 1 0 1 0 1]\n")
    w("\n")
    if in_space.lower() == "srgb":
        w("  % Use a D65 White Point\n")
        w("  /WhitePoint [0.9505 1.0000 1.0889]\n")
    else:
        w("  % Use a D50 White Point\n")
        w("  /WhitePoint [0.9639 1.0000 0.8247]\n")
    w("  /BlackPoint [0 0 0]\n")
    w("\n")
    w("  % Use a vonKries type adaptation for the White Point\n")
    w("  % adjustment (ratios in LMS space).\n")
    w("  %  TransformPQR evaluates to Pwd*Ps/Pws, etc.\n")
    w("  /MatrixPQR [0.40024 -0.2263 0 0.7076 1.16532 0 -0.08081 0.0457 0.91822]\n")
    w("  /RangePQR [ -0.125 2.0 -0.125 2.0 -0.125 2.0]\n")
    w("  /TransformPQR [\n")
    for k in (3, 4, 5):
        w("           {4 index %d get div 2 index %d get mul 4 {exch pop}\n" % (k, k))
        w("           repeat} bind\n")
    w("                ]\n")
    w("\n")
    w("  /RenderTable\n")
    w("     [ %2d %2d %2d\n" % (nx, ny, nz))
    w("         [\n")
    outs = 4 if four else 3
    for x in range(nx):
        w("<\n ")
        h = Hex()
        for y in range(ny):
            for z in range(nz):
                base = ((x * ny + y) * nz + z) * entries
                for k in range(outs):
                    v = values[base + k] if k < entries else 0.0
                    h.byte(int(min(max(v, 0.0), 255.0) + 0.5))
        h.end()
        w("".join(h.out))
        w(">\n")
    w("        ]\n")
    w("  % Output TRCs follow\n")
    w("            4 {} {} {} {}\n" if four else "            3 {} {} {}\n")
    w("    ]\n")
    w("  >> def\n")
    w("%************************************************\n")
    w("% End of Color Rendering Dictionary             *\n")
    w("%************************************************\n")
    w("\n")
    return "".join(s)


if __name__ == "__main__":
    cases = opcases.read(sys.argv[1])
    for case in cases:
        case.data["ps"] = render(case.data["table"]).encode("utf-8")
    opcases.write(sys.argv[2], cases)
