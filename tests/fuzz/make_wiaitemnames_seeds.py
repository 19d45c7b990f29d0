#!/usr/bin/env python3
"""Writes the seeds of the wiaitemnames fuzz target into seeds/wiaitemnames/: "WIAItemNames"
blocks as the WIA shell hands them to the control panel's extension (UTF-16LE names, each
ended by a zero unit, the list ended by an empty text), and the damaged forms the extension
refuses."""
import os

def block(names, closed=True):
    data = b"".join(n.encode("utf-16-le") + b"\0\0" for n in names)
    return data + (b"\0\0" if closed else b"")

seeds = {
    "one-name": block(["0001"]),
    "name-taken-whole": block(["abc"]),
    "two-names": block(["0001", "abc"]),
    "split-name": block(["0001::Root"]),
    "trailing-colon": block(["{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0001:"]),
    "no-closing-empty-text": block(["0001"], closed=False),
    "cut-inside-a-name": "0001".encode("utf-16-le")[:5],
    "empty-list": block([]),
}
out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds", "wiaitemnames")
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
