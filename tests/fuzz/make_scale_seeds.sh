#!/bin/sh
# Writes the scale and weightfile fuzz seeds (scale_fuzz.cpp describes the 16 leading bytes
# of a scale seed): nearest and interpolated requests at 1, 8 and 16 bits, pixel
# interleave, windows, a build-map image, 64 bins, a short chunk; weight files valid,
# short, negative and huge.
set -e
dir=$(dirname "$0")/seeds
mkdir -p "$dir/scale" "$dir/weightfile"
seed() {  # name, 16 octal-escaped header bytes, bytes of image data
    { printf "$2"; head -c "$3" /dev/urandom; } > "$dir/scale/$1"
}
seed near-8bit-half      '\003\000\050\000\030\000\001\020\020\000\007\000\000\000\000\000' 1000
seed near-1bit-quarter   '\000\000\101\000\041\000\001\010\010\000\003\000\000\000\000\000' 300
seed spscale-16bit-near  '\004\000\023\000\021\000\001\020\030\000\005\000\000\000\000\000' 700
seed linear-16bit-grow   '\004\000\011\000\007\000\001\140\100\001\002\005\000\000\000\000' 130
seed cosine-8bit-rgb     '\003\005\013\000\011\000\201\100\040\002\003\004\002\000\000\000' 300
seed window-lessthan     '\003\000\040\000\020\000\006\050\050\000\004\000\000\000\000\000' 512
seed awindow-4bit        '\002\000\021\000\013\000\003\030\010\000\002\000\000\000\000\000' 100
seed subsample-1bit      '\000\000\100\000\040\000\021\017\011\000\010\000\000\000\000\000' 256
seed buildmap-linear     '\003\020\027\000\015\000\001\050\060\001\003\000\000\000\000\000' 300
seed bins-64             '\003\000\020\000\020\000\201\100\100\001\004\006\000\000\000\000' 256
seed short-chunk         '\003\000\007\000\004\000\001\100\100\001\001\000\000\000\000\000' 25
w="$dir/weightfile"
printf '1024 896 768 640 512 384 256 128\n' > "$w/valid-8"
awk 'BEGIN { for (k = 0; k < 32; ++k) printf "%d%s", 1024 - 32 * k, k % 8 == 7 ? "\n" : " " }' > "$w/valid-32"
printf '1024 900 800' > "$w/short"
printf '1024 -5 800 700 600 500 400 300\n' > "$w/negative"
printf '1024 99999999999999999999 800 +700 600 500 400 300 2048\n' > "$w/huge"
printf '1024 900 x 700\n' > "$w/stops-at-a-word"
