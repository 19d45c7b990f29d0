"""Makes the seeds of the lzw and rowdiff fuzz targets (run from the source root:
/usr/bin/python3 tests/fuzz/make_codec_seeds.py). LZW seeds are streams of the model coder
in tests/imgforge/codecs/lzw_peers.py and Pillow's GIF data, each behind the fuzz target's
dialect byte; the row-differential seed here is a hand-made token stream behind its shape
bytes (the coder's own streams come from make_rowdiff_seeds.cpp)."""
import os
import subprocess
import sys
import tempfile

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
peers = os.path.join(root, "tests/imgforge/codecs/lzw_peers.py")
seeds = os.path.join(root, "tests/fuzz/seeds")


def write(name, data):
    os.makedirs(os.path.dirname(os.path.join(seeds, name)), exist_ok=True)
    open(os.path.join(seeds, name), "wb").write(data)


def sample(n):
    out = bytearray()
    x = 1
    while len(out) < n:
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out += bytes([x >> 16 & 0xFF]) * (x % 5 + 1) + b"abcabc"[: x % 6]
    return bytes(out[:n])


with tempfile.TemporaryDirectory() as tmp:
    raw = os.path.join(tmp, "raw")
    open(raw, "wb").write(sample(6000))
    for early, kind in ((1, 0x00), (0, 0x01)):
        coded = os.path.join(tmp, "coded")
        subprocess.check_call([sys.executable, peers, "encode", str(early), raw, coded])
        write("lzw/%s.lzw" % ("tiff" if early else "pdf-late"), bytes([kind | 0x60]) + open(coded, "rb").read())
    # 80 x 75 grey pixels as GIF; kind 2 with the GIF's own root code size in bits 2-4
    subprocess.check_call([sys.executable, peers, "make-gif", raw, "80", "75",
                           os.path.join(tmp, "g.gif"), os.path.join(tmp, "g.data")])
    data = open(os.path.join(tmp, "g.data"), "rb").read()
    write("lzw/gif.lzw", bytes([0x02 | (data[0] & 7) << 2 | 0x20]) + data[1:])


def bits(text):
    s = "".join(ch for ch in text if ch in "01")
    s += "10" "1111111111001"
    s += "0" * (16 - len(s) % 16)
    return bytes(int(s[i:i + 8], 2) for i in range(0, len(s), 8))


def lit(b):
    return "0" + format(b, "08b")


# 8-byte rows (W 8), 3 rows: literals and near copies, a vertical row, a mixed row with a
# copy that runs into the next row
write("rowdiff/three-rows.qlz", bytes([7, 2]) + bits(
    lit(1) + lit(2) + "11010 0110" +            # 1 2, then distance 2 for 4 bytes
    lit(9) + lit(9) +
    "10 1000" +                                  # row 2: vertical 5
    lit(0) + lit(255) + "10 00" +                # literals, vertical 1
    "1100 1101 011" +                            # distance 1, 18 bytes: into row 3
    "10 110011"))                                # byte 0xFF
