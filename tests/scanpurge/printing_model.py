#!/usr/bin/env python3
"""A model of the printing classes' records, written from their description.

  printing_model.py crc SEED COUNT
      COUNT lines "payload<TAB>record<TAB>good": a random payload (hex, may be empty), the
      printer-data record guarding it (the CRC-32 of the payload as a little-endian word,
      then the payload) and 1; every third record has its first word spoiled and 0.
  printing_model.py jobkey TEXT HOUR MINUTE SECOND MILLISECOND
      the job key: "8", the text left-aligned in 39 characters (cut to fit), then the time
      of day as four two-digit groups (hundredths from the milliseconds); without the time
      arguments the key ends after the text.
"""
import random
import struct
import sys
import zlib


def crc(seed, count):
    rng = random.Random(seed)
    for n in range(count):
        payload = bytes(rng.randrange(256) for _ in range(rng.choice([0, 1, 3, 4, 17, 200])))
        word = zlib.crc32(payload) & 0xFFFFFFFF
        good = n % 3 != 2
        if not good:
            word ^= 1 << rng.randrange(32)
        record = struct.pack("<I", word) + payload
        print(f"{payload.hex()}\t{record.hex()}\t{int(good)}")


def jobkey(text, *time):
    key = "8" + text[:39].ljust(39)
    if time:
        h, m, s, ms = (int(t) for t in time)
        key += f"{h:02d}{m:02d}{s:02d}{ms // 10:02d}"
    print(key)


if __name__ == "__main__":
    if sys.argv[1] == "crc":
        crc(int(sys.argv[2]), int(sys.argv[3]))
    elif sys.argv[1] == "jobkey":
        jobkey(sys.argv[2], *sys.argv[3:])
    else:
        sys.exit(2)
