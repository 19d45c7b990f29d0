"""Makes the seeds of the twain_ds fuzz target (run from the source root:
/usr/bin/python3 tests/fuzz/make_twain_ds_seeds.py) from scripts in twainapp's words
(tools/twainapp.cpp): each seed is one script's triplets in the target's record form."""
import os
import struct

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
seeds = os.path.join(root, "tests/fuzz/seeds/twain_ds")
os.makedirs(seeds, exist_ok=True)

CAPS = {"CAP_XFERCOUNT": 0x0001, "ICAP_COMPRESSION": 0x0100, "ICAP_PIXELTYPE": 0x0101, "ICAP_UNITS": 0x0102,
        "ICAP_XFERMECH": 0x0103, "CAP_SUPPORTEDCAPS": 0x1005, "CAP_INDICATORS": 0x100B, "CAP_DUPLEXENABLED": 0x1013,
        "ICAP_IMAGEFILEFORMAT": 0x110C, "ICAP_ORIENTATION": 0x1110, "ICAP_XRESOLUTION": 0x1118,
        "ICAP_YRESOLUTION": 0x1119, "ICAP_SUPPORTEDSIZES": 0x1122, "ICAP_BITDEPTH": 0x112B}
MSGS = {"get": 1, "getcurrent": 2, "getdefault": 3, "set": 6, "reset": 7, "querysupport": 8}
TYPES = {"INT8": 0, "INT16": 1, "INT32": 2, "UINT8": 3, "UINT16": 4, "UINT32": 5, "BOOL": 6, "FIX32": 7, "STR32": 9}
SIZES = {0: 1, 1: 2, 2: 4, 3: 1, 4: 2, 5: 4, 6: 2, 7: 4, 9: 34}


def record(dg, dat, msg, body=b""):
    return struct.pack("<BHHH", dg, dat, msg, len(body)) + body


def item(t, v):
    if t == 7:
        return struct.pack("<hH", int(v), 0)
    if t == 9:
        return v.encode()[:34].ljust(34, b"X")  # no terminator
    return int(v).to_bytes(SIZES[t], "little", signed=int(v) < 0)


def container(words):
    kind = words[0]
    if kind == "bytes":
        return int(words[1]), bytes.fromhex(words[2]) if len(words) > 2 else b""
    t = TYPES[words[1]]
    rest = words[2:]
    count = None
    if rest and rest[0].startswith("count="):
        count = int(rest[0][6:])
        rest = rest[1:]
    if kind == "onevalue":
        return 5, struct.pack("<H", t) + item(t, rest[0])[:4].ljust(4, b"\0")
    if kind == "enum":
        cur, dft, vals = int(rest[0]), int(rest[1]), rest[2:]
        n = len(vals) if count is None else count
        return 4, struct.pack("<HIII", t, n, cur, dft) + b"".join(item(t, v) for v in vals)
    n = len(rest) if count is None else count
    return 3, struct.pack("<HI", t, n) + b"".join(item(t, v) for v in rest)


def line(text):
    w = text.split()
    if w[0] == "open":
        return record(1, 3, 0x0401, bytes(156))
    if w[0] == "close":
        return record(1, 3, 0x0402, bytes(156))
    if w[0] == "identity":
        return record(1, 3, 1, bytes(156))
    if w[0] == "status":
        return record(1, 8, 1, bytes(4))
    if w[0] == "enable":
        return record(1, 9, 0x0502, struct.pack("<HH", w[1] == "ui", 0))
    if w[0] == "disable":
        return record(1, 9, 0x0501, struct.pack("<HH", 0, 0))
    if w[0] == "event":
        return record(1, 2, 0x0601, struct.pack("<III", 0x0100, int(w[1], 0), 0))
    if w[0] == "pending":
        return record(1, 5, {"get": 1, "endxfer": 0x0701, "reset": 7}[w[1]], bytes(6))
    if w[0] == "xfergroup":
        return record(1, 10, 6 if w[1] == "set" else 1, struct.pack("<I", int(w[2]) if len(w) > 2 else 0))
    if w[0] == "setupmem":
        return record(1, 6, 1, bytes(12))
    if w[0] == "setupfile":  # FileName of 256 bytes (padded with its fill), Format, VRefNum
        msg = {"get": 1, "set": 6}[w[1]]
        name = (w[2] if len(w) > 2 else "").encode()
        return record(1, 7, msg, name.ljust(256, w[3].encode() if len(w) > 3 else b"\0") + struct.pack("<Hh", 2, 0))
    if w[0] == "setupfile2":  # the record (FileName's word left to the target), then the name's bytes
        msg = {"get": 1, "set": 6}[w[1]]
        name = (w[2] if len(w) > 2 else "").encode("utf-16-le")
        return record(1, 0x0301, msg, bytes(8) + struct.pack("<HHhI", int(w[3]) if len(w) > 3 else 14, 2, 0, 0) + name)
    if w[0] == "imageinfo":
        return record(2, 0x0101, 1, bytes(42))
    if w[0] == "layout":
        return record(2, 0x0102, {"get": 1, "set": 6, "reset": 7}[w[1]], bytes(28))
    if w[0] == "native":
        return record(2, 0x0104, 1, bytes(8))
    if w[0] == "memory":  # Compression, six counts, then Flags and Length
        return record(2, 0x0103, 1, bytes(26) + struct.pack("<II", int(w[2], 0), int(w[1])) + bytes(8))
    if w[0] == "filexfer":
        return record(2, 0x0105, 1)
    if w[0] == "raw":
        return record(int(w[1], 0), int(w[2], 0), int(w[3], 0))
    assert w[0] == "cap"
    msg, cap = MSGS[w[1]], CAPS[w[2]]
    contype, block = container(w[3:]) if len(w) > 3 else (0xFFFF, b"")
    return record(1, 1, msg, struct.pack("<HH", cap, contype) + block)


SCRIPTS = {
    "gets": ["open", "status", "cap get ICAP_XRESOLUTION", "cap get CAP_SUPPORTEDCAPS", "cap getcurrent ICAP_BITDEPTH",
             "cap querysupport ICAP_UNITS", "cap reset CAP_XFERCOUNT", "identity", "status"],
    "sets": ["open", "cap set ICAP_PIXELTYPE onevalue UINT16 1", "cap set ICAP_XRESOLUTION onevalue FIX32 150",
             "cap get ICAP_XRESOLUTION", "cap set ICAP_UNITS enum UINT8 1 0 5 0", "cap set CAP_XFERCOUNT onevalue INT16 1",
             "cap set CAP_INDICATORS onevalue BOOL 1", "cap get CAP_INDICATORS"],
    "enumerations": ["open", "cap set ICAP_BITDEPTH enum UINT16 0 0 8 1", "cap set ICAP_PIXELTYPE enum UINT16 3 0 0 1 2",
                     "cap set ICAP_XFERMECH enum UINT16 count=100 1 0 0 2", "cap set ICAP_YRESOLUTION enum FIX32 1 0 100 300",
                     "cap set ICAP_PIXELTYPE enum UINT32 0 0 1", "cap get ICAP_BITDEPTH"],
    "short_blocks": ["open", "cap set ICAP_PIXELTYPE bytes 5 0400", "cap set ICAP_UNITS bytes 4 0400020000",
                     "cap set ICAP_XRESOLUTION bytes 4", "cap set CAP_XFERCOUNT bytes 5", "cap get ICAP_UNITS"],
    "strings": ["open", "cap set ICAP_PIXELTYPE enum STR32 0 0 abc def", "cap set ICAP_UNITS array STR32 xyz",
                "cap set ICAP_XFERMECH onevalue UINT16 2", "cap get ICAP_XFERMECH"],
    "states": ["status", "close", "status", "enable ui", "event 0x74", "raw 4 1 1", "open", "open", "status",
               "xfergroup get", "xfergroup set 2", "pending get", "pending reset", "disable", "close", "open"],
    "transfers": ["identity", "setupmem", "open", "setupmem", "layout get", "layout set", "layout reset", "imageinfo",
                  "setupfile get", "setupfile set name.tif", "setupfile set unterminated a", "setupfile2 get",
                  "setupfile2 set out.jpg 14", "setupfile2 set ansi.jpg 9", "memory 25199 0x9", "memory 25200 0x11",
                  "memory 1048576 0x1", "native", "filexfer", "pending endxfer"],
}

for name, script in SCRIPTS.items():
    open(os.path.join(seeds, name), "wb").write(b"".join(line(l) for l in script))
