"""Makes the seeds of the histoplot fuzz target (run from the source root:
/usr/bin/python3 tests/fuzz/make_histoplot_seeds.py): the field layouts of histoplot_test.cpp
with their records, a separation picked, a plot size, fields after a label, counts past the scale."""
import os
import struct

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
seeds = os.path.join(root, "tests/fuzz/seeds/histoplot")
os.makedirs(seeds, exist_ok=True)


def records(recs):
    return b"".join(struct.pack("<i", s) + struct.pack("<%di" % len(b), *b) for s, b in recs)


def write(name, head, recs=b""):
    open(os.path.join(seeds, name), "wb").write(head.encode() + b"records\n" + recs)


bins = [(j * 37) % 200 for j in range(256)]
write("bins256", "field separation:1i\nfield histogram:256i\nrecord 1028\nfeed 1\n", records([(0, bins)]))
write("wide_low", "field separation:1i\nfield histogram:256i\nrecord 1028\nsize 300 100\n", records([(0, bins)]))
write("sep2", "field separation:1i\nfield histogram:4i\nrecord 20\nsep 2\nfeed 2\n",
      records([(0, [9, 0, 0, 0]), (1, [0, 9, 0, 0]), (2, [0, 0, 9, 4])]))
write("one_bin", "field separation:1i\nfield histogram:1i\nrecord 8\nsize 3 10\n", records([(0, [7])]))
write("negative", "field separation:1i\nfield histogram:3i\nrecord 16\n", records([(0, [-5, 3, 2 ** 31 - 1])]))
write("label_first", "field label:8c\nfield histogram:5i\nfield separation:2i\nrecord 36\n",
      b"abcdefgh" + struct.pack("<5i", 1, 2, 3, 4, 5) + struct.pack("<2i", 0, 0))
write("no_match", "field separation:1i\nfield histogram:2i\nrecord 12\nsep 7\n", records([(0, [1, 2]), (1, [2, 1])]))
