#!/bin/sh
# Writes the colormaps fuzz seeds (colormaps_fuzz.cpp describes the first line): mapped
# images of 1, 2, 4 and 8 bits with "values" or "map" colormaps, a transparent index, mask
# parts in both interleaves, an unmapped image given a map by "attach:", a map of 300
# entries; each with a colormap file for tomap and pixels from /dev/urandom.
set -e
out=$(dirname "$0")/seeds/colormaps
mkdir -p "$out"
seed() {  # name, first line, Photometry lines, colormap file, pixel bytes
    {
        printf '%s\n[ID]\nformat: internal\nversion: 2.0\n\n[Photometry]\n%b\n[End]\n' "$2" "$3"
        printf '%b' "$4"
        printf '\000'
        head -c "$5" /dev/urandom
    } > "$out/$1"
}
seed values-4bit-transparent '4 33 9 0 3 0 256' 'values: 0 0 0\n255 255 255\n10 200 30\n7 7 7\n1 2 3\n9 9 9\nmodel: rgbLinear\ntransparency: 5\n' '0 0 0\n255 255 255\n128 64 32\n' 200
seed lattice-8bit-pixel-mask '8 20 7 7 1 0 16' 'map: 4-4-4.cmap\nmodel: sRGB\n' '0 0 0\n255 0 0\n0 255 0\n0 0 255\n' 300
seed values-1bit-grey '1 37 5 0 9 1 2' 'values: 0\n255\nmodel: grayLinear\n' '1 2 3\n' 40
seed values-2bit-mask '2 19 6 2 4 2 4' 'values: 0 0 0\n85 85 85\n170 170 170\n255 255 255\n' '0 0 0\n255 255 255\n' 60
seed attach-rgb-combined '8 11 4 120 2 0 2' 'scale: 1 1 1\n' '10 10 10\n250 250 250\n' 132
seed values-300-entries '8 16 4 0 5 3 300' "values: $(i=0; while [ $i -lt 300 ]; do printf '%d %d %d\\n' $((i % 256)) $((i / 2 % 256)) 7; i=$((i + 1)); done)model: rgbLinear\n" '1 2 3\n\n4 5 6\n' 64
seed sorted-cielab-map '8 9 9 96 3 0 3' 'values: 200 128 128\n10 100 150\n90 140 60\n200 128 128\nmodel: cielab\n' '0 0 0\n' 81
