#!/usr/bin/env bash
# Seeds of the readpnm and readpcx fuzz targets: small files of netpbm, ImageMagick and the
# PCX judge, the PCX ones behind a mode byte (see readpcx_fuzz.cpp).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
pcxjudge=$here/../imgforge/io/pcx_judge.py
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
mkdir -p "$here/seeds/readpnm" "$here/seeds/readpcx"
convert -size 19x7 plasma:fractal -seed 3 -depth 8 "$t/in.ppm"
convert "$t/in.ppm" -colors 12 -depth 8 "$t/few.ppm"
pnm=$here/seeds/readpnm
cp "$t/in.ppm" "$pnm/p6.bin"
pnmtopnm -plain "$t/in.ppm" > "$pnm/p3.bin"
pgmramp -diagonal 13 5 | pamdepth 15 > "$pnm/p5m15.bin"
pgmramp -lr 11 3 | pnmtopnm -plain > "$pnm/p2.bin"
pbmmake -gray 21 4 > "$pnm/p4.bin"
pbmmake -gray 9 3 | pnmtopnm -plain > "$pnm/p1.bin"
printf 'P2 #a\n2#b\n 2\n#c\n15\n10 # d\n 15 0\n#e\n 7' > "$pnm/comments.bin"
pcx=$here/seeds/readpcx
seed() {  # seed <name> <mode byte> <file>
  printf "\\$(printf %03o "$2")" | cat - "$3" > "$pcx/$1.bin"
}
ppmtopcx -8bit "$t/in.ppm" > "$t/a8.pcx" 2>/dev/null
ppmtopcx -24bit "$t/in.ppm" > "$t/a24.pcx" 2>/dev/null
ppmtopcx "$t/few.ppm" > "$t/planes.pcx" 2>/dev/null
convert "$t/in.ppm" -threshold 50% -type bilevel "$t/bw.pbm"
ppmtopcx "$t/bw.pbm" > "$t/a1.pcx" 2>/dev/null
convert "$t/in.ppm" -colors 40 -type Palette PCX:"$t/im.pcx"
/usr/bin/python3 "$pcxjudge" make low "$t/low.pcx"
/usr/bin/python3 "$pcxjudge" make fourplanes "$t/four.pcx"
seed a8 1 "$t/a8.pcx"
seed a24 4 "$t/a24.pcx"
seed planes 1 "$t/planes.pcx"
seed a1 6 "$t/a1.pcx"
seed im 5 "$t/im.pcx"
seed low 1 "$t/low.pcx"
seed four 2 "$t/four.pcx"
