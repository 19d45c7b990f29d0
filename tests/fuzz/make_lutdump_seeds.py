#!/usr/bin/env python3
"""Seeds of the lutdump fuzz target: a mode byte (see lutdump_fuzz.cpp), a version 3 table
written by the lutmap test's model, and the DEFG and output mapping texts of the lutdump
tests: each style, input maps and code 8, CMYK with four curves, one curve for all, a 3^4
DEFG grid, and the verbose header."""
import os
import sys
import tempfile

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "imgforge", "ops", "colour"))
import lutmap_model  # noqa: E402

out = os.path.join(here, "seeds", "lutdump")
os.makedirs(out, exist_ok=True)
PLAIN, PS, KETCH, VERBOSE, DEFG, OUTMAP, SHOWMAP, SCALE, LABEL = 0, 1, 2, 4, 8, 16, 32, 64, 128


def seed(name, mode, table, defg=b"", outmap=b""):
    with open(os.path.join(out, name + ".bin"), "wb") as f:
        f.write(bytes([mode]) + table + b"@@@@" + defg + b"@@@@" + outmap)


def table(nodes, values, **kw):
    with tempfile.TemporaryDirectory() as t:
        path = os.path.join(t, "t.lut")
        v3 = [("version", "3"), ("diffs_on_file", "0"), ("crange", "0 255"), ("mrange", "0 255"),
              ("yrange", "0 255"), ("krange", "0 255")]
        lutmap_model.table_file(path, nodes, values, extra=v3 + list(kw.pop("extra", [])), **kw)
        with open(path, "rb") as f:
            return f.read()


rng = np.random.default_rng(8112)
code3 = table(3, lutmap_model.grid_of(3, lambda x, y, z: np.stack([x, y, z], axis=-1)), mapping=(3,))
lab = table(2, np.full((2, 2, 2, 3), 255.0), out_space="cielab")
cmyk = table(4, rng.uniform(0, 255, (4, 4, 4, 4)), in_space="cielab", out_space="cmykLinear")
maps = table(4, rng.uniform(0, 255, (4, 4, 4, 3)), mapping=(0, 8, 2), in_space="sRGB",
             extra=[("inputmaps", "1"), ("mapEntries", "4"), ("inputmap", "0 0.1 0.5 1"),
                    ("offset", "20 20 20"), ("power", "2 2 2")])
xyz = table(2, rng.uniform(0, 255, (2, 2, 2, 3)), mapping=(4, 5, 6), in_space="hwRGB", out_space="ciexyz")

one = ("Mappings: 1\nEntries: 256\n" + "".join("%f\n" % (255 - i) for i in range(256))).encode()
four = ("Mappings: 4\nEntries: 256 256 256 256\n" +
        "".join("%d %d %d %d\n" % (i, 255 - i, i // 2, 255 - i // 2) for i in range(256))).encode()
defg = ("4 3 3\n" + "0 100 255\n" * 4 + "".join("%d %d %d\n" % ((k * 3) % 256, (k * 7) % 256, (k * 11) % 256)
                                              for k in range(81))).encode()

seed("plain_showmap", PLAIN | SHOWMAP, code3)
seed("ketch_scale_lab", KETCH | SCALE, lab)
seed("ps_cmyk_four_curves", PS | OUTMAP, cmyk, outmap=four)
seed("ps_maps_one_curve_label", PS | OUTMAP | LABEL, maps, outmap=one)
seed("ps_defg", PS | DEFG, cmyk, defg=defg)
seed("ps_codes_4_5_6_verbose", PS | VERBOSE, xyz)
seed("plain_verbose_maps", PLAIN | VERBOSE, maps)
