"""Makes the seeds of the textenc fuzz target (run from the source root:
/usr/bin/python3 tests/fuzz/make_textenc_seeds.py). Each seed is the target's three shape
bytes (encoding and raster bit, lines - 1, piece size - 1) and a text: Ascii85 from Python's
base64 module with Adobe's end marker, Base64 and Base16 files from coreutils, and texts with
the damage each decoder refuses."""
import base64
import os
import subprocess

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
seeds = os.path.join(root, "tests/fuzz/seeds/textenc")
os.makedirs(seeds, exist_ok=True)

A85, B64, B16 = 0, 1, 2
RASTER = 4


def write(name, kind, lines, step, text):
    open(os.path.join(seeds, name), "wb").write(bytes([kind, lines - 1, step - 1]) + text)


def coreutils(args, data):
    return subprocess.run(args, input=data, stdout=subprocess.PIPE, check=True).stdout


data = bytes(((k * 7) ^ (k >> 3)) & 0xFF for k in range(16 * 6)) + bytes(8)
write("a85_raster", A85 | RASTER, 6, 5, base64.a85encode(data[:96], wrapcol=20) + b"~>")
write("a85_coded", A85, 1, 64, base64.a85encode(data) + b"~>")
write("a85_tail", A85, 1, 1, base64.a85encode(b"abcde") + b"~>")
write("a85_overflow", A85, 1, 3, b"s8W-!uuuuu~>")
write("b64_file", B64, 1, 7, coreutils(["base64"], data))
write("b64_raster", B64 | RASTER, 6, 3, coreutils(["base64", "-w76"], data[:96]))
write("b64_remnant", B64, 1, 2, b"YWJjZA")
write("b64_pad", B64, 1, 1, b"YQ==")
write("b16_file", B16, 1, 9, coreutils(["basenc", "--base16"], data))
write("b16_raster", B16 | RASTER, 6, 256, coreutils(["basenc", "--base16", "-w0"], data[:96]).lower())
