"""Reference model of the engine's UTF-8 / UTF-16 conversions, over Python's own codecs.

    utf_codec_model.py CASES ANSWERS

Each case (tests/support/opcases.py) holds in block "in" a UTF-8 text ("form" 8) or UTF-16
units, each as two bytes little-endian ("form" 16). The answer adds block "out": for 8, the
UTF-16LE bytes, with "chars", the number of characters; for 16, the UTF-8 bytes; or "error"
when the strict codec refuses the input. A leading BOM selects the byte order of UTF-16
input and is dropped, as the engine does; without one the units are little-endian.
"""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[4] / "tests" / "support"))
import opcases  # noqa: E402


def answer(case):
    data = case.data["in"]
    try:
        if case["form"] == "8":
            text = data.decode("utf-8", "strict")
            case.data["out"] = text.encode("utf-16-le")
            case["chars"] = len(text)
        else:
            codec = "utf-16" if data[:2] in (b"\xff\xfe", b"\xfe\xff") else "utf-16-le"
            case.data["out"] = data.decode(codec, "strict").encode("utf-8")
    except UnicodeError as e:
        case["error"] = str(e)


cases = opcases.read(sys.argv[1])
for case in cases:
    answer(case)
opcases.write(sys.argv[2], cases)
