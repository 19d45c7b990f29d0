#!/usr/bin/env python3
"""A model of the binary header buffer written from its layout with struct alone.

  binhdr_model.py CASES ANSWERS

Each case (tests/support/opcases.py) holds a description in block "desc" (JSON) and the
byte "order", L or B. The answer adds block "buffer", the buffer the description gives
in that order; when the case has a block "ours", "verdict" is "agrees" when it reads as
the description says, else what it reads as.

A description: {"type", "dims", "parts": [image, mask, extra], "bits", "bpl",
"compression", "interleave", "photometry", "alignment", "min", "pref",
"rest": [[section, [[field, [value hex, ...]], ...]], ...]}.
"""
import json
import struct
import sys
from pathlib import Path


def pad(b):
    return b + b"\0" * (len(b) // 4 * 4 + 4 - len(b))


def write(desc, order):
    e = "<" if order == "L" else ">"
    w = lambda v: struct.pack(e + "I", v & 0xFFFFFFFF)
    rest = b""
    for sname, fields in desc["rest"]:
        body = pad(sname.encode())
        for fname, values in fields:
            fbody = pad(fname.encode())
            for v in values:
                raw = bytes.fromhex(v)
                fbody += w(len(raw)) + pad(raw)
            body += w(len(fbody)) + fbody
        rest += w(len(body)) + body
    dims = desc["dims"] + [0] * (10 - len(desc["dims"]))
    n = sum(desc["parts"])
    bits = desc["bits"][:n] + [0] * (32 - n)
    bpl = desc["bpl"][:n] + [0] * (32 - n)
    out = b"QBH" + order.encode()
    out += struct.pack(e + "2I", desc["type"], len(desc["dims"]))
    out += struct.pack(e + "10I", *dims) + b"\0" * 88
    out += struct.pack(e + "3I", *desc["parts"])
    out += struct.pack(e + "32I", *bits) + struct.pack(e + "32I", *bpl)
    out += struct.pack(e + "6I", *(desc[k] & 0xFFFFFFFF for k in
                                   ("compression", "interleave", "photometry", "alignment", "min", "pref")))
    out += struct.pack(e + "I", len(rest))
    assert len(out) == 436
    return out + rest


def read(buf):
    e = "<" if buf[3:4] == b"L" else ">"
    assert buf[:3] == b"QBH" and buf[3:4] in (b"L", b"B")
    typ, ndims = struct.unpack_from(e + "2I", buf, 4)
    dims = list(struct.unpack_from(e + "10I", buf, 12))[:ndims]
    parts = list(struct.unpack_from(e + "3I", buf, 140))
    n = sum(parts)
    bits = list(struct.unpack_from(e + "32I", buf, 152))[:n]
    bpl = list(struct.unpack_from(e + "32I", buf, 280))[:n]
    comp, inter, photo, align, mn, pref, r = struct.unpack_from(e + "7I", buf, 408)
    rest, at, end = [], 436, 436 + r
    u = lambda at: struct.unpack_from(e + "I", buf, at)[0]
    name = lambda at: buf[at:buf.index(b"\0", at)]
    while at < end:
        slen = u(at)
        s_end = at + 4 + slen
        sname = name(at + 4)
        p = at + 4 + len(pad(sname))
        fields = []
        while p < s_end:
            flen = u(p)
            f_end = p + 4 + flen
            fname = name(p + 4)
            q = p + 4 + len(pad(fname))
            values = []
            while q < f_end:
                vlen = u(q)
                values.append(buf[q + 4:q + 4 + vlen].hex())
                q += 4 + len(pad(buf[q + 4:q + 4 + vlen]))
            fields.append([fname.decode(), values])
            p = f_end
        rest.append([sname.decode(), fields])
        at = s_end
    s32 = lambda v: v - (1 << 32) if v >= 1 << 31 else v
    return {"type": s32(typ), "dims": dims, "parts": parts, "bits": bits, "bpl": bpl,
            "compression": s32(comp), "interleave": s32(inter), "photometry": s32(photo),
            "alignment": align, "min": mn, "pref": pref, "rest": rest}


def answer(case):
    desc = json.loads(case.data["desc"].decode("utf-8"))
    case.data["buffer"] = write(desc, case["order"])
    if "ours" in case.data:
        got = read(case.data["ours"])
        case["verdict"] = "agrees" if got == desc else json.dumps(got, sort_keys=True)


if __name__ == "__main__":
    sys.path.insert(0, str(Path(__file__).resolve().parents[4] / "tests" / "support"))
    import opcases

    cases = opcases.read(sys.argv[1])
    for case in cases:
        answer(case)
    opcases.write(sys.argv[2], cases)
