#!/bin/sh
# Makes the seeds of the jpegop and exif fuzz targets (run from the source root: sh
# tests/fuzz/make_jpegop_seeds.sh): cjpeg files (grey, 4:2:0, restart, progressive), a
# Pillow file with an ICC profile and Exif, an exiftool-tagged file, each behind one byte
# that picks the piece size; and exiftool's EXIF blocks in both byte orders.
set -e
out=tests/fuzz/seeds/jpegop
ex=tests/fuzz/seeds/exif
mkdir -p "$out" "$ex"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
/usr/bin/python3 - "$tmp" <<'PY'
import sys
from PIL import Image
w, h = 37, 21
rows = bytes((x * 7 + y * 13) % 256 for y in range(h) for x in range(w))
open(sys.argv[1] + "/g.pgm", "wb").write(b"P5\n%d %d\n255\n" % (w, h) + rows)
rgb = bytes(v for y in range(h) for x in range(w) for v in ((x * 9) % 256, (y * 11) % 256, (x * y) % 256))
open(sys.argv[1] + "/c.ppm", "wb").write(b"P6\n%d %d\n255\n" % (w, h) + rgb)
im = Image.frombytes("RGB", (w, h), rgb)
exif = Image.Exif(); exif[0x010F] = "seed"
im.save(sys.argv[1] + "/pil.jpg", icc_profile=bytes(range(256)) * 300, exif=exif.tobytes())
PY
cjpeg -grayscale -quality 60 -outfile "$tmp/grey.jpg" "$tmp/g.pgm"
cjpeg -sample 2x2 -quality 70 -outfile "$tmp/yuv420.jpg" "$tmp/c.ppm"
cjpeg -sample 2x2 -restart 1B -outfile "$tmp/restart.jpg" "$tmp/c.ppm"
cjpeg -progressive -outfile "$tmp/progressive.jpg" "$tmp/c.ppm"
cp "$tmp/grey.jpg" "$tmp/tagged.jpg"
exiftool -q -q -overwrite_original -ExifByteOrder=MM -ExposureTime=0.01 -FNumber=4 \
  -ExifVersion=0230 '-DateTimeOriginal=2024:01:02 03:04:05' -LightSource#=21 -ColorSpace#=1 "$tmp/tagged.jpg"
cp "$tmp/grey.jpg" "$tmp/tagged2.jpg"
exiftool -q -q -overwrite_original -ExifByteOrder=II -ExposureTime=0.5 -FNumber=2.8 \
  '-CreateDate=2024:05:06 07:08:09' -LightSource#=255 -ColorSpace#=65535 "$tmp/tagged2.jpg"
k=0
for f in grey yuv420 restart progressive pil tagged; do
  k=$((k + 37))
  { printf "\\$(printf '%03o' $((k % 256)))"; cat "$tmp/$f.jpg"; } > "$out/$f.bin"
done
exiftool -b -EXIF "$tmp/tagged.jpg" > "$ex/mm.bin"
exiftool -b -EXIF "$tmp/tagged2.jpg" > "$ex/ii.bin"
exiftool -b -EXIF "$tmp/pil.jpg" > "$ex/pil.bin"
