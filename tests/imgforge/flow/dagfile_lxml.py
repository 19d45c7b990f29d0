#!/usr/bin/python3
"""Prints a saved graph file as lxml reads it: one line per element, indented by depth,
with its tag and attributes in order and its text. In a compact file every packed field
is decoded: Base64 texts (the fields ending in "=") shown quoted, 8-digit hex fields as
decimal numbers; fields are separated by "-", which Base64 never holds.

  dagfile_lxml.py FILE
"""
import base64
import sys

from lxml import etree


def field(f):
    if f.endswith("="):
        return repr(base64.b64decode(f).decode("utf-8"))
    if len(f) == 8:
        return str(int(f, 16))
    raise ValueError("not a packed field: %r" % f)


def packed(text):
    return " ".join(field(f) for f in text.split("-"))


def show(el, depth, compact, out):
    line = " " * depth + el.tag
    for k, v in el.attrib.items():
        line += " %s=%s" % (k, packed(v) if compact and k == "ENG" else v)
    if el.text and el.text.strip():
        line += " " + (packed(el.text) if compact else el.text)
    out.append(line)
    for child in el:
        if isinstance(child.tag, str):
            show(child, depth + 1, compact, out)


def main(name):
    root = etree.parse(name, etree.XMLParser(no_network=True)).getroot()
    out = []
    show(root, 0, root.get("FORMAT") == "COMPACT", out)
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
