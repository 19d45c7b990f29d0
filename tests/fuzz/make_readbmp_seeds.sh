#!/usr/bin/env bash
# Seeds of the readbmp fuzz target: small files of ppmtobmp and ImageMagick and the test
# judge's hand-coded ones, each behind a mode byte (see readbmp_fuzz.cpp).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$here/seeds/readbmp
judge=$here/../imgforge/io/bmp_judge.py
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
mkdir -p "$out"
convert -size 19x7 plasma:fractal -seed 3 "$t/in.ppm"
convert "$t/in.ppm" -colors 12 "$t/few.ppm"
ppmtobmp -bpp 24 "$t/in.ppm" > "$t/p24.bmp" 2>/dev/null
ppmtobmp -bpp 4 "$t/few.ppm" > "$t/p4.bmp" 2>/dev/null
ppmtobmp -os2 -bpp 8 "$t/few.ppm" > "$t/os2.bmp" 2>/dev/null
convert "$t/in.ppm" -colors 60 -type Palette -compress RLE BMP3:"$t/rle8.bmp"
convert "$t/in.ppm" -type Bilevel BMP3:"$t/bw.bmp"
for k in rle4 rle8 os2v2 reserved; do /usr/bin/python3 "$judge" make $k "$t/j$k.bmp"; done
mode=0
for f in p24 p4 os2 rle8 bw jrle4 jrle8 jos2v2 jreserved; do
  printf "\\$(printf %03o $mode)" | cat - "$t/$f.bmp" > "$out/$f.bin"
  mode=$(( (mode + 3) % 16 ))
done
