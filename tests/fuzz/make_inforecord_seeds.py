#!/usr/bin/env python3
"""Writes the seeds of inforecord_fuzz.cpp into seeds/inforecord/: one per operation and
record shape, each a text head (the target's keys) and the record's bytes after "records".

Usage: make_inforecord_seeds.py
"""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "seeds", "inforecord")


def ints(*v):
    return struct.pack("<%di" % len(v), *v)


def doubles(*v):
    return struct.pack("<%dd" % len(v), *v)


def seed(name, head, fields, record):
    text = "".join(head) + "".join("field %s\n" % f for f in fields) + "record %d\nrecords\n" % len(record)
    with open(os.path.join(out, name), "wb") as f:
        f.write(text.encode() + record)


def main():
    os.makedirs(out, exist_ok=True)
    ramp = ints(*range(256))
    seed("tiletrc-knots", ["op tiletrc\n", "names r\n", "width 20\n", "height 8\n"],
         ["strips:2i", "bits:i", "r:256i", "tile_trc_knots:12i"],
         ints(2, 1) + ints(8) + ramp + ints(0, 0, 255, 255, 10, 20, 10, 99, 200, 150, 255, 255))
    seed("tiletrc-tiles-rgb", ["op tiletrc\n", "names r g b\n", "parts 3\n", "photometry 2\n", "width 8\n",
                                "height 6\n"],
         ["strips:2i", "bits:i", "r:256i", "g:256i", "b:256i", "tile_trc:512i"],
         ints(2, 1) + ints(8) + ramp * 3 + ramp + ints(*[255 - v for v in range(256)]))
    seed("tiletrc-simple-10", ["op tiletrc\n", "names r\n", "simple 1\n", "extra 1\n"],
         ["strips:2i", "bits:i", "r:1024i"], ints(0, 0) + ints(10) + ints(*[v // 2 for v in range(1024)]))
    seed("tvcolor-rgb", ["op tvcolor\n", "parts 3\n", "photometry 111\n", "pixel 1\n"],
         ["hue:f", "chroma:f", "brightness:f", "bwcontrast:f"], doubles(20.0, 1.3, -10.0, 1.1))
    seed("tvcolor-grey-16", ["op tvcolor\n", "bits 16\n", "photometry 22\n", "infofirst 1\n"],
         ["bwcontrast:f", "brightness:f"], doubles(0.5, 300.0))
    seed("sigmafilter-noise", ["op sigmafilter\n", "parts 3\n", "photometry 2\n", "width 16\n"],
         ["noise_suppression:5i", "sigma:i", "centerweight:i"], ints(0, 10, 2, 0, 0) + ints(40) + ints(3))
    seed("trc-tables", ["op trc\n", "names up down\n"], ["id:i", "up:256i", "down:256i"],
         ints(7) + ints(*[min(2 * v, 255) for v in range(256)]) + ints(*[255 - v for v in range(256)]))
    seed("floyd-edge", ["op floyd\n"], ["edge:f", "edge_symmetry:4c", "edge_phantom:4c"],
         doubles(0.5) + b"yes\0no\0\0\0")


if __name__ == "__main__":
    main()
