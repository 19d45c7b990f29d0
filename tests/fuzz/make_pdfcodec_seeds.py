"""Makes the seeds of the pdfcodec fuzz target (run from the source root:
/usr/bin/python3 tests/fuzz/make_pdfcodec_seeds.py). Each is a stream of an independent
coder behind the target's pick byte: Python's base64.a85encode and bytes.hex, a plain
PackBits coder with the end byte 128, and the model LZW coder of
tests/imgforge/codecs/lzw_peers.py in both early-change variants."""
import base64
import os
import subprocess
import sys
import tempfile

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
peers = os.path.join(root, "tests/imgforge/codecs/lzw_peers.py")
seeds = os.path.join(root, "tests/fuzz/seeds/pdfcodec")


def sample(n):
    out = bytearray()
    x = 7
    while len(out) < n:
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out += bytes([x >> 16 & 0xFF]) * (x % 7 + 1) + b"scan page "[: x % 10]
    return bytes(out[:n])


def packbits(data):
    out = bytearray()
    i = 0
    while i < len(data):
        run = 1
        while i + run < len(data) and run < 128 and data[i + run] == data[i]:
            run += 1
        if run >= 2:
            out += bytes([257 - run, data[i]])
            i += run
            continue
        j = i
        while j < len(data) and j - i < 128 and (j + 1 >= len(data) or data[j + 1] != data[j]):
            j += 1
        j = max(j, i + 1)
        out += bytes([j - i - 1]) + data[i:j]
        i = j
    return bytes(out) + b"\x80"


def write(name, pick, data):
    os.makedirs(seeds, exist_ok=True)
    open(os.path.join(seeds, name), "wb").write(bytes([pick]) + data)


raw = sample(300)
assert base64.a85encode(raw, adobe=True).startswith(b"<~")
write("ascii85-sb.seed", 0x01, base64.a85encode(raw, adobe=True)[2:])
write("ascii85-chunks.seed", 0x01 | 2 << 3 | 1 << 6, base64.a85encode(raw[:120], adobe=True)[2:])
write("hex-sb.seed", 0x00, raw[:150].hex().encode() + b">")
write("hex-chunks.seed", 0x00 | 1 << 3, raw[:100].hex().upper().encode() + b" >")
write("runlength-sb.seed", 0x02, packbits(raw))
write("runlength-chunks.seed", 0x02 | 3 << 3 | 1 << 6, packbits(raw[:200]))
with tempfile.TemporaryDirectory() as tmp:
    src = os.path.join(tmp, "raw")
    open(src, "wb").write(sample(400))
    for early, pick, name in ((1, 0x03, "lzw-sb"), (0, 0x07 | 2 << 3, "lzw-late-chunks")):
        coded = os.path.join(tmp, "coded")
        subprocess.check_call([sys.executable, peers, "encode", str(early), src, coded])
        write(name + ".seed", pick, open(coded, "rb").read())
