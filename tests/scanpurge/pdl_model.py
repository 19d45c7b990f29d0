#!/usr/bin/env python3
"""A model of the ampersand escapes of page-description commands, typed from the
description of the escape table: the names in their search order, each standing for its
byte; the Latin-1 entity names take their codes from Python's own HTML entity table.

Reads commands, one a line as hexadecimal UTF-16 code units (4 digits each), and prints for
each the bytes it converts to in hexadecimal ("-" for an empty command, which converts to
nothing and fails)."""
import html.entities
import sys

LATIN1 = ("Ccedil ccedil Ntilde ntilde THORN thorn Yacute yacute yuml szlig AElig Aacute Acirc "
          "Agrave Aring Atilde Auml aelig aacute acirc agrave aring atilde auml ETH Eacute Ecirc "
          "Egrave Euml eth eacute ecirc egrave euml Iacute Icirc Igrave Iuml iacute icirc igrave "
          "iuml Oacute Ocirc Ograve Oslash Otilde Ouml oacute ocirc ograve oslash otilde ouml "
          "Uacute Ucirc Ugrave Uuml uacute ucirc ugrave uuml reg plusmn micro para middot cent "
          "pound yen frac14 frac12 frac34 sup1 sup2 sup3 iquest deg brvbar sect laquo raquo").split()

NUMERIC = "&amp;#"
TABLE = ([("&lt;", 60), ("&gt;", 62), (NUMERIC, None), ("&amp;", 38), ("&quot;", 34), ("&nbsp;", 32)]
         + [("&%s;" % n, html.entities.name2codepoint[n]) for n in LATIN1]
         + [("&nul;", 0), ("&lf;", 10), ("&cr;", 13), ("&esc;", 27)])
assert len(TABLE) == 92
assert all(v is None or v < 256 for _, v in TABLE)


def convert(text):
    if not text:
        return None
    out = bytearray()
    at = 0
    while at < len(text):
        ch = text[at]
        if ch != "&":
            out.append(ord(ch) & 0xFF)
            at += 1
            continue
        entry = next(((n, v) for n, v in TABLE if text.startswith(n, at)), None)
        if entry is not None and entry[0] == NUMERIC:
            end = at + len(NUMERIC)
            digits = ""
            while end < len(text) and text[end] in "0123456789":
                digits += text[end]
                end += 1
            value = int(digits) if digits else 0
            if len(digits) > 20 or value >= 2 ** 64:
                entry = None  # stays as written
            else:
                while True:
                    out.append(value & 0xFF)
                    value >>= 8
                    if value == 0:
                        break
                if end < len(text) and text[end] == ";":
                    end += 1
                at = end
                continue
        if entry is None:
            out.append(38)
            at += 1
            continue
        out.append(entry[1])
        at += len(entry[0])
    return bytes(out)


def main():
    for line in sys.stdin:
        line = line.strip()
        text = "".join(chr(int(line[i:i + 4], 16)) for i in range(0, len(line), 4))
        got = convert(text)
        print("-" if got is None else got.hex())


if __name__ == "__main__":
    main()
