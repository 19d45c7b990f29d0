#!/bin/sh
# Writes the rotatebase fuzz seeds (rotatebase_fuzz.cpp describes the 16 leading bytes):
# each mode on both paths, 1-, 8- and 24-bit images, a spilling buffer, a short chunk.
set -e
out=$(dirname "$0")/seeds/rotatebase
mkdir -p "$out"
seed() {  # name, 16 octal-escaped header bytes, bytes of image data
    { printf "$2"; head -c "$3" /dev/urandom; } > "$out/$1"
}
seed p90-8bit-spill  '\001\000\003\000\050\000\030\000\001\007\000\000\000\000\000\000' 1000
seed m90-1bit        '\002\000\000\000\041\000\023\000\001\003\000\000\000\000\000\000' 200
seed 180-3parts      '\003\000\003\002\012\000\012\000\001\001\000\000\000\000\000\000' 300
seed mirx-incore-2bit '\004\001\001\000\017\000\011\000\004\002\000\000\000\000\000\000' 100
seed miry-spill      '\005\000\003\000\200\000\040\000\001\005\000\000\000\000\000\000' 4200
seed p90-incore-rgb  '\001\003\003\002\013\000\007\000\004\003\002\000\000\000\000\000' 240
seed portrait-16bit  '\006\000\004\000\011\000\005\000\002\002\000\000\000\000\000\000' 90
seed numeric-180     '\001\004\003\000\007\000\005\000\002\002\000\000\000\000\000\000' 35
seed short-chunk     '\001\000\003\000\007\000\004\000\002\001\000\000\000\000\000\000' 38
