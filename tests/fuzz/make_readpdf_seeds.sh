#!/bin/sh
# Seeds of the readpdf fuzz target: one mode byte (0 single image, 1 info, 2 directory)
# followed by a PDF file that tests/imgforge/io/pdf_images.py makes with img2pdf and pikepdf.
set -e
here=$(dirname "$0")
out=$here/seeds/readpdf
t=$(mktemp -d)
mkdir -p $out
/usr/bin/python3 $here/../imgforge/io/pdf_images.py make $t
seed() {  # mode, file stem
  printf "\\00$1" | cat - $t/$2.pdf > $out/$2-$1.bin
}
seed 0 img2pdf-g4
seed 0 g4-other-polarity
seed 0 img2pdf-jpeg
seed 2 img2pdf-palette
seed 0 indexed-rgb-2bit
seed 2 stencil-decode-10
seed 1 pages
seed 2 pages
seed 0 grey16
seed 2 jpx
seed 1 calrgb-srgb
seed 0 short-data
seed 0 rgb4-width5
rm -r $t
