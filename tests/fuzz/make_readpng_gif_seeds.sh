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
convert "$t/in.ppm" -colors 2 "$t/c2.gif"
convert "$t/in.ppm" -colors 60 -interlace GIF "$t/adam7.gif"
convert "$t/in.ppm" -colors 30 -fill black -draw 'point 0,0' -transparent 'rgb(0,0,0)' "$t/trans.gif"
printf 'screen width 4\nscreen height 2\nscreen colors 2\nscreen background 0\npixel aspect byte 0\n\nscreen map\n\trgb 0 0 0 is 0\n\trgb 255 255 255 is 1\nend\n\ncomment\ntext\nend\n\nimage # 1\nimage left 0\nimage top 0\nimage bits 4 by 2\n0110\n1001\n\ncomment\nafter\nend\n\nimage # 2\nimage left 0\nimage top 0\nimage bits 4 by 2\n1111\n0000\n' > "$t/two.txt"
gifbuild "$t/two.txt" > "$t/two.gif"
seed readgif c2 0 "$t/c2.gif"
seed readgif adam7 77 "$t/adam7.gif"
seed readgif trans 9 "$t/trans.gif"
seed readgif two 0 "$t/two.gif"
