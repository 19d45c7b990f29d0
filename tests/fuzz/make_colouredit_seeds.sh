#!/bin/sh
# Writes the colouredit fuzz seeds (colouredit_fuzz.cpp describes the first line): grey and
# colour images of 1 to 16 bits, mapped images with "values" maps and a transparent index
# for degif, pixel-interleaved masks, bottom-to-top orientation, framed pixr rasters, and
# xyzzy map texts (pairs, the missing space, a short colour); pixels from /dev/urandom.
set -e
out=$(dirname "$0")/seeds/colouredit
mkdir -p "$out"
seed() {  # name, first line, Photometry and Raster lines, map text, pixel bytes
    {
        printf '%s\n[ID]\nformat: internal\nversion: 2.0\n\n%b\n[End]\n' "$2" "$3"
        printf '%b' "$4"
        printf '\000'
        head -c "$5" /dev/urandom
    } > "$out/$1"
}
seed grey8-window '8 37 9 0 0 0 3 1 30 5' '[Photometry]\nname: grayLinear\n' 'in: 128 out: 0' 400
seed rgb16-seps '16 13 5 32 2 0 0 0 99 99' '[Photometry]\nname: rgbLinear\n' 'in: 1 2 3 out: 4 5 6 in: 7 8 9 out: 0 0 0' 500
seed pixel-mask-bottomup '4 31 7 67 2 0 2 0 20 3' '[Raster]\norientation: LRBT\n' 'in: 1 out: 2' 300
seed mapped-transparent '8 23 9 4 0 0 0 0 0 0' '[Photometry]\nvalues: 0 0 0\n255 255 255\n100 120 140\n110 135 150\n51 51 51\ntransparency: 2\n' 'in: 100 120 140 out: 1 1 1' 220
seed mapped-ignoremap '8 17 6 20 0 0 1 1 5 5' '[Photometry]\nvalues: 10 20 30\n40 50 60\n' 'in:5 out: 1' 110
seed pixr-frame '1 45 5 8 0 32 3 1 40 3' '[Raster]\norientation: TB\n' 'in: 1' 2000
seed pixr-lead-8bit '8 11 4 72 2 125 0 0 7 3' '[Photometry]\nname: rgbLinear\n' 'out: 1 in: 2 3' 1200
seed mask-mode '8 19 6 130 2 0 0 0 19 6' '[Photometry]\nname: rgbLinear\n' 'in: 255 out: 7 in: 1 2 out: 3' 500
seed pseudo-records '8 16 4 256 0 0 0 0 16 4' '[Photometry]\nname: grayLinear\n' '255 255 0 0\n0 0 0 255\n127 0 255 0\n300 1 2 3\n-5 9 9 9\nx\n' 64
seed rgb8-edits '8 21 6 16 2 0 150 1 15 4' '[Photometry]\nname: rgbLinear\n' '' 400
seed rgb8-hlcout '8 9 3 32 2 0 0 0 9 3' '[Photometry]\nname: rgbLinear\n' '' 100
