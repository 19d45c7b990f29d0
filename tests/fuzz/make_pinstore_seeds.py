#!/usr/bin/env python3
"""Makes the pinstore seeds: protected PIN values sealed as briskplat's CryptProtectData
seals them (version byte 1, a 12-byte nonce, AES-256-GCM cipher text and tag; the version
byte and the PIN store's entropy as additional data) under the fixed key the fuzz target
gives its profile (bytes 0 to 31); unprotected values of earlier releases; and the launch
arguments the still-image monitor starts a program with."""
import os
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds", "pinstore")
os.makedirs(out, exist_ok=True)
key = bytes(range(32))
entropy = b"Orvel_Scan_Utility\\OrvUserPIN"


def sealed(pin, nonce):
    return b"\x01" + nonce + AESGCM(key).encrypt(nonce, pin.encode("utf-16-le"), b"\x01" + entropy)


def utf16_args(*args):
    return "\0".join(args).encode("utf-16-le")


seeds = {
    "protected-4711": b"\x00" + sealed("4711", bytes(12)),
    "protected-long": b"\x00" + sealed("9" * 255, bytes(range(12))),
    "protected-empty": b"\x00" + sealed("", b"\xff" * 12),
    "plain-1234": b"\x01" + "1234\0".encode("utf-16-le"),
    "plain-unterminated": b"\x01" + "0042".encode("utf-16-le"),
    "launch-event": b"\x02" + utf16_args("briskscanui.exe", "2", "/StiDevice:0001",
                                         "/StiEvent:{A6C5A715-8C6E-11D2-977A-0000F87A926F}"),
    "launch-case": b"\x02" + utf16_args("twainsrc", "/stidevice:{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}\\0000",
                                        "/STIEVENT:x"),
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
print("wrote", len(seeds), "seeds to", out, file=sys.stderr)
