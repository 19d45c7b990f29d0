#!/bin/sh
# Seeds of the jbt_image fuzz target: one mode byte (bit 0 point list, bit 5 packed, bits
# 1-4 the requested type's index in 1 2 3 4 5 6 8 9 100) followed by a small netpbm,
# "Q" or point-list file.
set -e
out=$(dirname "$0")/seeds/jbt_image
mkdir -p $out
t=$(mktemp -d)
seed() { { printf "$1"; cat $2; } > $out/$3; }
pbmmake -gray 13 5 > $t/p4
pbmmake -gray 13 5 | pnmtoplainpnm > $t/p1
pgmramp -lr 9 4 | pnmdepth 15 > $t/p5
pgmramp -lr 9 4 | pnmdepth 15 | pnmtoplainpnm > $t/p2
convert -seed 3 -size 5x3 plasma: -depth 8 -set comment "a comment" $t/p6.ppm
pnmtoplainpnm $t/p6.ppm > $t/p3
printf 'Q1\n2 1\n\077\300\000\000\300\040\000\000' > $t/q1
printf 'Q2\n1 1\n\077\360\000\000\000\000\000\000' > $t/q2
printf 'Q3\n2 1\n\000\000\000\001\377\377\377\377' > $t/q3
printf 'Q4\n3 1\n\000\001\200\000\177\377' > $t/q4
printf 'Q5\n1 1\n\077\200\000\000\100\000\000\000\100\100\000\000' > $t/q5
printf '4 3\n2\n0 0\n3 2\n' > $t/pts
seed '\010' $t/p4 p4_bilevel
seed '\020' $t/p4 p4_packed
seed '\020' $t/p1 p1_packed
seed '\010' $t/p1 p1_bilevel
seed '\000' $t/p5 p5_grey
seed '\012' $t/p5 p5_int32
seed '\000' $t/p2 p2_grey
seed '\004' $t/p6.ppm p6_colour
seed '\016' $t/p3 p3_rgbfloat
seed '\002' $t/q1 q1_float
seed '\006' $t/q2 q2_double
seed '\012' $t/q3 q3_int32
seed '\014' $t/q4 q4_int16
seed '\016' $t/q5 q5_rgbfloat
seed '\001' $t/pts pts_text
seed '\041' $t/pts pts_packed
seed '\001' $t/p1 pts_image
seed '\041' $t/p4 pts_image_packed
rm -rf $t
