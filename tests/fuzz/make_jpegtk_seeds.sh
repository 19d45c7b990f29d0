#!/bin/sh
# Makes the seeds of the jpegtk fuzz target with cjpeg and jpegtran (run from the source
# root: sh tests/fuzz/make_jpegtk_seeds.sh): grey, 4:2:0, restart, optimised and
# progressive files of a small generated picture.
set -e
out=tests/fuzz/seeds/jpegtk
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
/usr/bin/python3 - "$tmp" <<'PY'
import sys
w, h = 37, 21
rows = bytes((x * 7 + y * 13) % 256 for y in range(h) for x in range(w))
open(sys.argv[1] + "/g.pgm", "wb").write(b"P5\n%d %d\n255\n" % (w, h) + rows)
rgb = bytes(v for y in range(h) for x in range(w) for v in ((x * 9) % 256, (y * 11) % 256, (x * y) % 256))
open(sys.argv[1] + "/c.ppm", "wb").write(b"P6\n%d %d\n255\n" % (w, h) + rgb)
PY
cjpeg -grayscale -quality 60 -outfile "$out/grey.jpg" "$tmp/g.pgm"
cjpeg -sample 2x2 -quality 70 -outfile "$out/yuv420.jpg" "$tmp/c.ppm"
cjpeg -sample 2x2 -restart 1B -outfile "$out/restart.jpg" "$tmp/c.ppm"
cjpeg -sample 1x1 -optimize -outfile "$out/optimised.jpg" "$tmp/c.ppm"
cjpeg -progressive -outfile "$out/refused-progressive.jpg" "$tmp/c.ppm"
