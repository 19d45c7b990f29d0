#!/bin/sh
# Seeds of the infodump fuzz target: a record-size byte, field descriptions, records (the
# dump and record-line cases of the tests: 8 characters and 2 integers in 20 bytes, an
# integer and a 4-byte text, "ff" of count 2, "iii", a malformed letter, fields past the
# record).
here=$(cd "$(dirname "$0")" && pwd)
out=$here/seeds/infodump
mkdir -p "$out"
printf '\024name:8c v:2i\nabcdefgh\001\000\000\000\002\000\000\000wxyzABCDEFGH\003\000\000\000\004\000\000\000tuvw' > "$out/chars_ints.bin"
printf '\010n:i tag:4c\n\007\000\000\000ab\000d\010\000\000\000wxyz' > "$out/int_text.bin"
printf '\054pair:2ff three:iii\n0123456789abcdef0123456789abcdef000011112222' > "$out/doubles.bin"
printf '\010bad:2q\n01234567' > "$out/malformed.bin"
printf '\004big:9i\n0123' > "$out/past_record.bin"
