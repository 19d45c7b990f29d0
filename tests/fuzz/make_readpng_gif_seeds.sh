#!/usr/bin/env bash
# Seeds of the readpng and readgif fuzz targets: small files of ImageMagick, of the test
# judge (png_gif_judge.py) and of gifbuild, each behind a window byte (see the targets).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
judge=$here/../imgforge/io/png_gif_judge.py
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
mkdir -p "$here/seeds/readpng" "$here/seeds/readgif"
convert -size 19x7 plasma:fractal -seed 3 "$t/in.ppm"
seed() {  # seed <target> <name> <window byte> <file>
  printf "\\$(printf %03o "$3")" | cat - "$4" > "$here/seeds/$1/$2.bin"
}
convert "$t/in.ppm" -define png:color-type=2 "$t/rgb.png"
convert "$t/in.ppm" -define png:color-type=2 -interlace PNG "$t/adam7.png"
convert "$t/in.ppm" -colors 12 -define png:color-type=3 "$t/pal.png"
convert "$t/in.ppm" -colorspace Gray -depth 2 -define png:bit-depth=2 -define png:color-type=0 "$t/g2.png"
convert "$t/in.ppm" -alpha set -channel A -fx 'i/w' +channel -depth 16 -define png:bit-depth=16 -define png:color-type=6 "$t/rgba16.png"
/usr/bin/python3 "$judge" png "$t/trns.png" 3 4 9 5 trns=0,128,255 srgb=1
/usr/bin/python3 "$judge" png "$t/grey.png" 0 16 9 5 gama=0.5 trns=3
seed readpng rgb 0 "$t/rgb.png"
seed readpng adam7 77 "$t/adam7.png"
seed readpng pal 9 "$t/pal.png"
seed readpng g2 0 "$t/g2.png"
seed readpng rgba16 130 "$t/rgba16.png"
seed readpng trns 0 "$t/trns.png"
seed readpng grey 21 "$t/grey.png"
