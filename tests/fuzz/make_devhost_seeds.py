#!/usr/bin/env python3
"""Writes the seeds of the devhost fuzz target into seeds/devhost/: host-name texts an
administrator may type (kind 0) and identifiers a device may answer (kind 1), as UTF-16LE
after the kind byte. The family arc is the tests' build setting."""
import os

ARC = "1.3.6.1.4.1.59999"
FAMILY = ARC + ".8.62.1.19.6.18.1"

def seed(kind, text):
    return bytes([kind]) + text.encode("utf-16-le")

seeds = {
    "name-localhost": seed(0, "localhost"),
    "name-dotted": seed(0, "scanner-1.example.com."),
    "name-ipv4": seed(0, "127.0.0.122"),
    "name-ipv6": seed(0, "fe80::1"),
    "name-path": seed(0, "localhost/../x"),
    "name-url": seed(0, "http://host:80/?a=b"),
    "name-long-label": seed(0, "a" * 64 + ".com"),
    "oid-family": seed(1, FAMILY),
    "oid-further": seed(1, FAMILY + "0"),
    "oid-plugin-arc": seed(1, ARC + ".8.62.1.20.1.19.1"),
    "oid-short": seed(1, FAMILY[:-2]),
    "oid-wide": seed(1, FAMILY + "\u00e9"),
}
here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds", "devhost")
os.makedirs(here, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
