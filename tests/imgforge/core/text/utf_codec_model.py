"""Reference model of the engine's UTF-8 / UTF-16 conversions, over Python's own codecs.

Reads lines "8 <hex bytes>" (a UTF-8 text) or "16 <hex bytes>" (UTF-16 units, each as two
bytes little-endian) and prints one line per input: for 8, the UTF-16LE bytes in hex and the
number of characters; for 16, the UTF-8 bytes in hex; or ERR when the strict codec refuses
the input. A leading BOM selects the byte order of UTF-16 input and is dropped, as the
engine does; without one the units are little-endian.
"""
import sys

for line in sys.stdin:
    kind, _, hexes = line.strip().partition(" ")
    data = bytes.fromhex(hexes)
    try:
        if kind == "8":
            text = data.decode("utf-8", "strict")
            print(text.encode("utf-16-le").hex(), len(text))
        else:
            codec = "utf-16" if data[:2] in (b"\xff\xfe", b"\xfe\xff") else "utf-16-le"
            print(data.decode(codec, "strict").encode("utf-8").hex())
    except UnicodeError:
        print("ERR")
