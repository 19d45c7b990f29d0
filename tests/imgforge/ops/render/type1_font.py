#!/usr/bin/env python3
"""Writes a small Type 1 face and metrics for it: DIR/box.pfa (the glyph "a", a 400 x 500
box on an advance of 500 units) and DIR/box.afm (its metrics with the kerning pair a a of
-200 units), for the attachment cases of the text operation's tests.

Usage: type1_font.py DIR
"""
import os
import sys

from fontTools.misc import eexec
from fontTools.misc.psCharStrings import T1CharString


def charstring(program):
    c = T1CharString(program=program)
    c.compile()
    return eexec.encrypt(b"\0\0\0\0" + c.bytecode, 4330)[0]


def main():
    out = sys.argv[1]
    glyphs = {
        ".notdef": charstring([0, 500, "hsbw", "endchar"]),
        "a": charstring([0, 500, "hsbw", 50, 0, "rmoveto", 400, 0, "rlineto", 0, 500, "rlineto", -400, 0, "rlineto",
                         "closepath", "endchar"]),
    }
    private = (b"dup /Private 8 dict dup begin\n"
               b"/RD {string currentfile exch readstring pop} executeonly def\n"
               b"/ND {noaccess def} executeonly def\n/NP {noaccess put} executeonly def\n"
               b"/MinFeature {16 16} def\n/password 5839 def\n/BlueValues [] def\n/Subrs 0 array\nND\n"
               b"2 index /CharStrings %d dict dup begin\n" % len(glyphs))
    for name, code in glyphs.items():
        private += b"/%s %d RD " % (name.encode(), len(code)) + code + b" ND\n"
    private += (b"end\nend\nreadonly put\nnoaccess put\ndup /FontName get exch definefont pop\n"
                b"mark currentfile closefile\n")
    hexed = eexec.encrypt(b"\0\0\0\0" + private, 55665)[0].hex()
    head = (b"%!PS-AdobeFont-1.0: Box 001\n12 dict begin\n"
            b"/FontInfo 1 dict dup begin /FullName (Box) readonly def end readonly def\n"
            b"/FontName /Box def\n/Encoding StandardEncoding def\n/PaintType 0 def\n/FontType 1 def\n"
            b"/FontMatrix [0.001 0 0 0.001 0 0] readonly def\n/FontBBox {0 0 500 500} readonly def\n"
            b"currentdict end\ncurrentfile eexec\n")
    body = b"\n".join(hexed[i:i + 64].encode() for i in range(0, len(hexed), 64))
    with open(os.path.join(out, "box.pfa"), "wb") as f:
        f.write(head + body + b"\n" + (b"0" * 64 + b"\n") * 8 + b"cleartomark\n")
    with open(os.path.join(out, "box.afm"), "w") as f:
        f.write("StartFontMetrics 2.0\nFontName Box\nStartCharMetrics 1\nC 97 ; WX 500 ; N a ; B 50 0 450 500 ;\n"
                "EndCharMetrics\nStartKernData\nStartKernPairs 1\nKPX a a -200\nEndKernPairs\nEndKernData\n"
                "EndFontMetrics\n")


if __name__ == "__main__":
    main()
