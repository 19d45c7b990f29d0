#!/usr/bin/env bash
# Seeds of the readpnm, readpcx and scitex fuzz targets: small files of netpbm, ImageMagick and the
# PCX and Scitex judges, the PCX and Scitex ones behind a mode byte (see the targets).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
pcxjudge=$here/../imgforge/io/pcx_judge.py
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
mkdir -p "$here/seeds/readpnm" "$here/seeds/readpcx"
convert -seed 3 -size 19x7 plasma:fractal -depth 8 "$t/in.ppm"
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
# scitex: readct files of writect's layout and the old one, readlw files of the judge.
scjudge=$here/../imgforge/io/scitex_judge.py
sc=$here/seeds/scitex
mkdir -p "$sc"
/usr/bin/python3 "$scjudge" make old "$t/old.ct"
/usr/bin/python3 "$scjudge" make lw "$t/four.lw" 4
/usr/bin/python3 "$scjudge" make lw "$t/one.lw" 1
/usr/bin/python3 "$scjudge" make lwpairs "$t/pairs.lw"
/usr/bin/python3 - "$t/three.ct" <<'PY'
import struct, sys
w, h, seps = 5, 3, 3
head = bytearray(2048)
head[0:80] = b" " * 80
head[80:82] = b"CT"
p = head[1024:]
head[1024] = 1
head[1025] = seps
struct.pack_into("<H", head, 1026, 7)
head[1024 + 32:1024 + 44] = b"%+012d" % h
head[1024 + 44:1024 + 56] = b"%+012d" % w
body = bytes((x * 31 + y * 7 + s * 80) % 256 for y in range(h) for s in range(seps) for x in range(w + 1))
open(sys.argv[1], "wb").write(bytes(head) + body)
PY
scseed() {  # scseed <name> <mode byte> <file>
  printf "\\$(printf %03o "$2")" | cat - "$3" > "$sc/$1.bin"
}
scseed old 0 "$t/old.ct"
scseed three 2 "$t/three.ct"
scseed four 1 "$t/four.lw"
scseed one 5 "$t/one.lw"
scseed pairs 3 "$t/pairs.lw"
# rawbin: internal files of the model for readraw "mod:", binary files of the judge.
rbjudge=$here/../imgforge/io/rawbin_judge.py
rb=$here/seeds/rawbin
mkdir -p "$rb"
/usr/bin/python3 "$rbjudge" mod "$t/pixel.int" pixel
/usr/bin/python3 "$rbjudge" mod "$t/planar.int" planar
/usr/bin/python3 "$rbjudge" bin "$t/one.bin" 20 4 16
/usr/bin/python3 "$rbjudge" bin "$t/long.bin" 7 23 0
rbseed() {  # rbseed <name> <mode byte> <file>
  printf "\\$(printf %03o "$2")" | cat - "$3" > "$rb/$1.bin"
}
rbseed pixel 0 "$t/pixel.int"
rbseed planar 6 "$t/planar.int"
rbseed one 1 "$t/one.bin"
rbseed long 1 "$t/long.bin"
