#!/usr/bin/env python3
"""Lookup-table files for lutmap, typed from the table file format, and a NumPy model of
their node positions and of trilinear interpolation.

Usage: lutmap_model.py CASEFILE

Writes the table files beside CASEFILE and one case per file: "name", "file" (its name
there) and what is known of it:
  positions  the node positions of the x, y and z axes on the 0 .. 255 scale, as
             comma-separated reals (x first), for the position cases;
  in, tri    for the interpolation cases: random 8-bit RGB pixels (pixel-interleaved) and
             their trilinear interpolation through the grid, rounded to the nearest level;
  nodes, entries, values  the grid, its values per node and, in block "values", the node
             values as little-endian doubles (the file holds them as floats).

A table file is an engine header in text form ("[ID]" first, "[End]" then 0x0C 0x0A)
whose "LUT" section describes the grid, then nodes^3 x entries 32-bit little-endian
floats, node by node, the third input's index fastest.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "support"))
import opcases  # noqa: E402


def spow(x, y):
    return -((-x) ** y) if x < 0 else x ** y


def fraction(code, t, offset=0.0, power=1.0):
    """Where along 0 .. 1 the fraction t of an axis lies under a mapping code."""
    if code == 1:
        return t
    if code == 2:
        return t ** 2
    if code == 3:
        return t ** 3
    if code == 4:
        return 1.0 if t == 0 else 0.0 if t == 1 else 10 ** (-2.7 * t)
    if code == 5:
        fy = (100 * t + 16) / 116
        return fy ** 3 if fy > 0.206893 else (fy - 16 / 116) / 7.787
    if code in (6, 7):
        e = 2 if code == 6 else 3
        return 0.5 - 0.5 * (1 - 2 * t) ** e if t < 0.5 else 0.5 + 0.5 * (2 * t - 1) ** e
    if code == 8:
        v, g = offset, power
        c = v / (v - 1)
        d = spow(c, g)
        o = d / (d - 1)
        m = 1 - o
        e = spow(-o / m, 1 / g)
        return (spow((t - o) / m, 1 / g) - e) / (1 - e)
    raise ValueError(code)


def table_file(path, nodes, values, mapping=(1, 1, 1), in_space="rgbLinear", out_space="rgbLinear", extra=(),
               cut=0):
    """values: array nodes x nodes x nodes x entries, first axis slowest; mapping: three codes,
    or as many as the field is to hold."""
    entries = values.shape[-1]
    codes = " ".join(str(c) for c in mapping)
    lines = ["[ID]", "format: internal", "binary: \0\0\0\0", "version: 2.1", "architecture: type 2", "",
             "[Raster]", "pixels: %d" % nodes, "scanlines: %d" % nodes, "",
             "[Encoding]", "imageParts: %d" % nodes, "bits/sample: 32", "",
             "[LUT]", "entries: %d" % entries, "xscale: 1", "yscale: 1", "zscale: 1",
             "mapping: " + codes, "input_space: " + in_space, "output_space: " + out_space]
    lines += ["%s: %s" % f for f in extra]
    lines += ["", "[End]"]
    data = np.asarray(values, dtype="<f4").tobytes()
    with open(path, "wb") as f:
        f.write("\n".join(lines).encode("latin-1") + b"\x0c\x0a" + data[:len(data) - cut])


def grid_of(nodes, fn):
    t = np.arange(nodes) * 255.0 / (nodes - 1)
    x, y, z = np.meshgrid(t, t, t, indexing="ij")
    return fn(x, y, z)


def trilinear(values, positions, pixels):
    """values: n x n x n x e; positions: three arrays of n; pixels: k x 3 bytes."""
    n = values.shape[0]
    out = np.zeros((pixels.shape[0], values.shape[-1]))
    for k, px in enumerate(pixels):
        idx, frac = [], []
        for a in range(3):
            p = positions[a]
            i = min(int(np.searchsorted(p, px[a], side="right")) - 1, n - 2)
            i = max(i, 0)
            idx.append(i)
            frac.append((px[a] - p[i]) / (p[i + 1] - p[i]))
        acc = 0
        for dx in (0, 1):
            for dy in (0, 1):
                for dz in (0, 1):
                    w = ((frac[0] if dx else 1 - frac[0]) * (frac[1] if dy else 1 - frac[1]) *
                         (frac[2] if dz else 1 - frac[2]))
                    acc = acc + w * values[idx[0] + dx, idx[1] + dy, idx[2] + dz]
        out[k] = acc
    return np.clip(np.floor(out + 0.5), 0, 255).astype(np.uint8)


def main():
    path = sys.argv[1]
    here = os.path.dirname(os.path.abspath(path))
    rng = np.random.default_rng(8111)
    cases = []

    def add(name, file, **fields):
        cases.append(opcases.Case(name=name, file=file, **fields))

    # The identity: node values at their own positions.
    ident = grid_of(17, lambda x, y, z: np.stack([x, y, z], axis=-1))
    table_file(os.path.join(here, "ident17.lut"), 17, ident)
    add("identity 17", "ident17.lut", nodes=17, entries=3)

    # Interpolation cases: smooth tables with some noise, three and four values per node.
    pixels = rng.integers(0, 256, (997, 3))
    for name, nodes, entries, out_space in (("random 9 nodes to rgb", 9, 3, "rgbLinear"),
                                            ("random 17 nodes to cmyk", 17, 4, "cmykLinear"),
                                            ("random 5 nodes to gray", 5, 1, "grayLinear")):
        base = grid_of(nodes, lambda x, y, z: np.stack([255 - x, (x + y) / 2, 255 * (z / 255) ** 0.6,
                                                        (x * y) / 255], axis=-1))[..., :entries]
        values = np.clip(base + rng.uniform(-20, 20, base.shape), 0, 255).astype(np.float32)
        file = name.replace(" ", "_") + ".lut"
        table_file(os.path.join(here, file), nodes, values, out_space=out_space)
        pos = [np.arange(nodes) * 255.0 / (nodes - 1)] * 3
        tri = trilinear(values.astype(np.float64), pos, pixels)
        add(name, file, nodes=nodes, entries=entries, outspace=out_space,
            data={"in": pixels.astype(np.uint8).tobytes(), "tri": tri.tobytes(),
                  "values": values.astype("<f8").tobytes()})

    # Node positions of every mapping code, each axis its own where the code allows.
    n = 9
    offsets, powers = (10.0, 60.0, 128.0), (2.2, 1.8, 0.5)
    maps = [sorted(rng.uniform(0, 1, n)) for _ in range(3)]
    for a in range(3):
        maps[a][0], maps[a][-1] = 0.0, 1.0
    for code in range(9):
        extra = []
        if code == 0:
            extra = [("inputmaps", "3")]
            for a, axis in enumerate("XYZ"):
                extra += [(axis + "mapEntries", str(n)), (axis + "inputmap", " ".join(repr(v) for v in maps[a]))]
        if code == 8:
            extra = [("offset", "%d %d %d" % offsets), ("power", "%r %r %r" % powers)]
        positions = []
        for a in range(3):
            if code == 0:
                positions.append([255 * v for v in maps[a]])
            else:
                positions.append([255 * fraction(code, j / (n - 1), offsets[a] / 255, powers[a]) for j in range(n)])
        file = "code%d.lut" % code
        table_file(os.path.join(here, file), n, ident[:n, :n, :n] * 0 + 1, mapping=(code, code, code), extra=extra)
        add("positions of code %d" % code, file, positions=[repr(v) for axis in positions for v in axis])
    # One map for all three axes.
    table_file(os.path.join(here, "onemap.lut"), n, np.ones((n, n, n, 3)), mapping=(0, 1, 0),
               extra=[("inputmaps", "1"), ("mapEntries", str(n)), ("inputmap", " ".join(repr(v) for v in maps[0]))])
    add("one input map", "onemap.lut", positions=[repr(v) for v in [255 * v for v in maps[0]] +
                                                  [255 * j / (n - 1) for j in range(n)] + [255 * v for v in maps[0]]])

    # Tables that must be refused.
    table_file(os.path.join(here, "six.lut"), 6, np.ones((6, 6, 6, 3)))
    table_file(os.path.join(here, "short.lut"), 5, np.ones((5, 5, 5, 3)), cut=7)
    table_file(os.path.join(here, "nooffset.lut"), 5, np.ones((5, 5, 5, 3)), mapping=(1, 8, 1),
               extra=[("power", "1 1 1")])
    table_file(os.path.join(here, "lab.lut"), 17, ident, in_space="cielab")
    table_file(os.path.join(here, "fiveentries.lut"), 2, np.ones((2, 2, 2, 5)))
    table_file(os.path.join(here, "twocodes.lut"), 2, np.ones((2, 2, 2, 3)), extra=())
    with open(os.path.join(here, "twocodes.lut"), "rb") as f:
        blob = f.read().replace(b"mapping: 1 1 1", b"mapping: 1 1")
    with open(os.path.join(here, "twocodes.lut"), "wb") as f:
        f.write(blob)
    table_file(os.path.join(here, "shortmap.lut"), 5, np.ones((5, 5, 5, 3)), mapping=(0, 0, 0),
               extra=[("inputmaps", "1"), ("mapEntries", "4"), ("inputmap", "0 0.3 0.6 1")])

    # Version 3 tables for lutdump.
    v3 = [("version", "3"), ("diffs_on_file", "0"), ("crange", "0 255"), ("mrange", "0 255"), ("yrange", "0 255"),
          ("krange", "0 255")]
    cmyk17 = grid_of(17, lambda x, y, z: np.stack([255 - x, 255 - y, 255 - z, np.minimum(np.minimum(255 - x, 255 - y),
                                                                                          255 - z)], axis=-1))
    table_file(os.path.join(here, "dump_cmyk17.lut"), 17, cmyk17, in_space="cielab", out_space="cmykLinear", extra=v3)
    table_file(os.path.join(here, "dump_code3.lut"), 3, grid_of(3, lambda x, y, z: np.stack([x, y, z], axis=-1)),
               mapping=(3,), extra=v3)
    table_file(os.path.join(here, "dump_lab.lut"), 2, np.full((2, 2, 2, 3), 255.0), in_space="rgbLinear",
               out_space="cielab", extra=v3)
    table_file(os.path.join(here, "dump_maps.lut"), 4, grid_of(4, lambda x, y, z: np.stack([x, y, z], axis=-1)),
               mapping=(0, 8, 2), in_space="sRGB", out_space="rgbLinear",
               extra=v3 + [("inputmaps", "1"), ("mapEntries", "4"), ("inputmap", "0 0.1 0.5 1"),
                           ("offset", "20 20 20"), ("power", "2 2 2")])
    table_file(os.path.join(here, "dump_v2.lut"), 2, np.ones((2, 2, 2, 3)),
               extra=[("version", "2"), ("diffs_on_file", "0")])
    table_file(os.path.join(here, "dump_devrgb.lut"), 2, np.ones((2, 2, 2, 3)), in_space="DeviceRGB", extra=v3)
    with open(os.path.join(here, "one.map"), "w") as f:
        f.write("Mappings: 1\nEntries: 256\n" + "".join("%f\n" % (255 - i) for i in range(256)))
    opcases.write(path, cases)


if __name__ == "__main__":
    main()
