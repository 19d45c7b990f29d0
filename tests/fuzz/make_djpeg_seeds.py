#!/usr/bin/python3
"""Makes the seeds of the djpeg fuzz target from the sample scans: lossless crops
(jpegtran -crop, so each keeps its scan's own tables and sampling) of the colour page and
the two grey pages, made progressive, one scan per component, with restart markers, and
cut short, behind the target's first byte (bit 0 buffered passes, bit 1 through a file,
bits 2-3 the scale).

Run from anywhere: tests/fuzz/make_djpeg_seeds.py"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "seeds", "djpeg")
CORPUS = os.path.join(HERE, "..", "..", "..", "shared", "corpus")


def jpegtran(options, data):
    return subprocess.run(["jpegtran"] + options, input=data, check=True, capture_output=True).stdout


def main():
    colour = os.path.join(CORPUS, "1555.007.jpg")
    greys = [os.path.join(CORPUS, n) for n in ("lucasta.047.jpg", "w91frag.jpg")]
    if not all(os.path.exists(p) for p in [colour] + greys):
        sys.exit("the sample scans are missing")
    os.makedirs(OUT, exist_ok=True)
    buffered, through_file = 1, 2

    def scale(n):
        return n << 2

    seeds = {}
    page = open(colour, "rb").read()
    crop = jpegtran(["-crop", "96x80+400+608"], page)
    seeds["1555-crop"] = (0, crop)
    seeds["1555-progressive"] = (buffered, jpegtran(["-progressive"], crop))
    seeds["1555-progressive-file-eighth"] = (through_file | scale(3), jpegtran(["-progressive"], crop))
    with tempfile.TemporaryDirectory() as tmp:
        script = os.path.join(tmp, "scans.txt")
        open(script, "w").write("0;\n1;\n2;\n")
        seeds["1555-scan-per-component"] = (buffered, jpegtran(["-scans", script], crop))
    seeds["1555-cut"] = (scale(1), crop[: len(crop) * 2 // 3])
    lucasta = jpegtran(["-crop", "80x64+480+800"], open(greys[0], "rb").read())
    seeds["lucasta-crop-file-half"] = (through_file | scale(1), lucasta)
    seeds["lucasta-progressive"] = (buffered, jpegtran(["-progressive"], lucasta))
    w91 = jpegtran(["-crop", "72x56+240+200"], open(greys[1], "rb").read())
    seeds["w91frag-restart"] = (scale(2), jpegtran(["-restart", "1"], w91))
    for name, (head, data) in seeds.items():
        open(os.path.join(OUT, name + ".bin"), "wb").write(bytes([head]) + data)


main()
