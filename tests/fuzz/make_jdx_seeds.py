#!/usr/bin/python3
"""Makes the seeds of the jdx fuzz target: small generated images coded by cjpeg
(baseline colour and grey, progressive, 4:4:4, restart markers) behind the target's first
byte (layout, scale, smoothing, output colour), and a stream cut short.

Run from anywhere: tests/fuzz/make_jdx_seeds.py"""
import os
import subprocess
import tempfile

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds", "jdx")


def pnm(path, width, height, comps):
    head = b"%s\n%d %d\n255\n" % (b"P6" if comps == 3 else b"P5", width, height)
    body = bytes(((x * 7 + y * 5 + c * 80) ^ (x * y)) & 0xFF
                 for y in range(height) for x in range(width) for c in range(comps))
    open(path, "wb").write(head + body)


def main():
    os.makedirs(HERE, exist_ok=True)
    cases = [("colour", 3, ["-quality", "75"], 3 | 2 << 6), ("grey", 1, ["-quality", "20"], 5 | 1 << 5 | 1 << 6),
             ("progressive", 3, ["-progressive"], 2 | 1 << 3 | 2 << 6), ("444", 3, ["-sample", "1x1"], 7 | 1 << 6 | 1 << 5),
             ("restart", 3, ["-restart", "1"], 1 | 3 << 3)]
    with tempfile.TemporaryDirectory() as tmp:
        for name, comps, options, head in cases:
            src = os.path.join(tmp, "src.pnm")
            pnm(src, 37, 21, comps)
            out = subprocess.run(["cjpeg"] + options + [src], check=True, capture_output=True).stdout
            open(os.path.join(HERE, name + ".bin"), "wb").write(bytes([head]) + out)
            if name == "colour":
                open(os.path.join(HERE, "colour_cut.bin"), "wb").write(bytes([head | 1 << 5]) + out[: len(out) * 2 // 3])


main()
