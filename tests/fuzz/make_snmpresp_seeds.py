#!/usr/bin/env python3
"""Makes the snmpresp seeds: devsim's replies (tests/support/devsim.py) to the client's
identification GET, for a full profile, a partial one (noSuchName) and a long OID, and
the same replies with cut and overlong lengths.

    make_snmpresp_seeds.py <seeds/snmpresp folder>
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import devsim  # noqa: E402

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
get = [devsim.tlv(0x30, devsim.tlv(0x06, devsim.encode_oid(o)) + devsim.tlv(0x05, b""))
       for o in ("1.3.6.1.2.1.1.2.0", "1.3.6.1.2.1.2.2.1.6.1")]
pdu = devsim.tlv(0x02, b"\x12\x34") + devsim.tlv(0x02, b"\x00") + devsim.tlv(0x02, b"\x00") + devsim.tlv(0x30, b"".join(get))
request = devsim.tlv(0x30, devsim.tlv(0x02, b"\x00") + devsim.tlv(0x04, b"public") + devsim.tlv(0xA0, pdu))
profiles = {
    "full": {"1.3.6.1.2.1.1.2.0": (0x06, devsim.encode_oid("1.3.6.1.4.1.59999.8.62.1.20.1.19.7")),
             "1.3.6.1.2.1.2.2.1.6.1": (0x04, bytes.fromhex("001B2C3D4E5F"))},
    "partial": {"1.3.6.1.2.1.1.2.0": (0x06, devsim.encode_oid("1.3.6.1.4.1.59999.1"))},
    "longoid": {"1.3.6.1.2.1.1.2.0": (0x06, devsim.encode_oid("1.3.6.1.4.1.4294967295." + ".".join(["16384"] * 40))),
                "1.3.6.1.2.1.2.2.1.6.1": (0x04, bytes(range(200)))},
}
for name, values in profiles.items():
    _, reply = devsim.handle(request, "public", values)
    with open(os.path.join(out, name + ".ber"), "wb") as f:
        f.write(reply)
    with open(os.path.join(out, name + "-cut.ber"), "wb") as f:
        f.write(reply[: len(reply) // 2])
    overlong = bytearray(reply)
    overlong[1] = 0x84  # the outer length in four octets, past the message
    with open(os.path.join(out, name + "-overlong.ber"), "wb") as f:
        f.write(bytes(overlong[:2]) + b"\x7f\xff\xff\xff" + bytes(overlong[2:]))
with open(os.path.join(out, "request.ber"), "wb") as f:
    f.write(request)
