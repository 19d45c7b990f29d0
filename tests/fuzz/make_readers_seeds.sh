#!/bin/sh
# Seeds of the readtif and readjpg fuzz targets: small files from ImageMagick, tiffcp, cjpeg
# and exiftool. readtif seeds are the TIFF files; readjpg seeds are one mode byte (bit 0
# compressed, bits 1-2 the reduction) followed by the JPEG file.
set -e
out=$(dirname "$0")/seeds
t=$(mktemp -d)
convert -seed 2 -size 19x13 plasma: -depth 8 $t/b.ppm
convert $t/b.ppm -type Bilevel -compress Group4 $out/readtif/g4.tif
convert $t/b.ppm -compress LZW $out/readtif/rgb_lzw.tif
convert $t/b.ppm -type Palette -colors 16 -depth 4 $out/readtif/pal4.tif
convert $t/b.ppm -colorspace Lab $out/readtif/lab.tif
tiffcp -t -w 16 -l 16 -c zip $out/readtif/rgb_lzw.tif $out/readtif/tiled_zip.tif
tiffcp -p separate -c packbits $out/readtif/rgb_lzw.tif $out/readtif/separate.tif
convert $t/b.ppm -compress JPEG $out/readtif/jpeg.tif
cjpeg -outfile $t/base.jpg $t/b.ppm
cjpeg -progressive -outfile $t/prog.jpg $t/b.ppm
cjpeg -grayscale -restart 1 -outfile $t/grey.jpg $t/b.ppm
cp $t/base.jpg $t/exif.jpg
exiftool -q -overwrite_original -DateTimeOriginal='2004:05:06 10:11:12' -Comment=x $t/exif.jpg
convert $t/b.ppm -colorspace CMYK $t/cmyk.jpg
for f in base prog grey exif cmyk; do
  printf '\000' | cat - $t/$f.jpg > $out/readjpg/$f.bin
done
printf '\001' | cat - $t/exif.jpg > $out/readjpg/exif_compressed.bin
printf '\004' | cat - $t/prog.jpg > $out/readjpg/prog_reduce.bin
rm -r $t
