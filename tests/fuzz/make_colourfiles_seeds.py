#!/usr/bin/env python3
"""Seeds of the colourfiles fuzz target: one mode byte (see colourfiles_fuzz.cpp) followed by
a file: ICC profiles of icc-profiles-free and libgs-common, lookup tables (for lutmap and
lutdump) written by the lutmap test's model, and coefficient texts."""
import os
import sys
import tempfile

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "imgforge", "ops", "colour"))
import lutmap_model  # noqa: E402

out = os.path.join(here, "seeds", "colourfiles")
os.makedirs(out, exist_ok=True)


def seed(name, mode, body):
    with open(os.path.join(out, name + ".bin"), "wb") as f:
        f.write(bytes([mode]) + body)


def read(path):
    with open(path, "rb") as f:
        return f.read()


free, gs = "/usr/share/color/icc/", "/usr/share/color/icc/ghostscript/"
seed("icc_srgb_scanline8", 0, read(free + "sRGB.icc"))
seed("icc_adobe_pixel16", 12, read(free + "compatibleWithAdobeRGB1998.icc"))
seed("icc_gs_rgb_pixel_precise", 36, read(gs + "default_rgb.icc"))
seed("icc_gs_srgb_scanline16", 9, read(gs + "srgb.icc"))

with tempfile.TemporaryDirectory() as t:
    ident = lutmap_model.grid_of(5, lambda x, y, z: np.stack([x, y, z], axis=-1))
    lutmap_model.table_file(os.path.join(t, "ident.lut"), 5, ident)
    rng = np.random.default_rng(95)
    lutmap_model.table_file(os.path.join(t, "cmyk.lut"), 3, rng.uniform(0, 255, (3, 3, 3, 4)), out_space="cmykLinear")
    lutmap_model.table_file(os.path.join(t, "maps.lut"), 4, rng.uniform(0, 255, (4, 4, 4, 3)), mapping=(0, 2, 8),
                            extra=[("inputmaps", "1"), ("mapEntries", "4"), ("inputmap", "0 0.2 0.7 1"),
                                   ("offset", "20 20 20"), ("power", "1.5 1.5 1.5")])
    seed("lut_ident_scanline", 1, read(os.path.join(t, "ident.lut")))
    seed("lut_cmyk_pixel", 4, read(os.path.join(t, "cmyk.lut")))
    seed("lut_maps_tri", 19, read(os.path.join(t, "maps.lut")))
    seed("lut_ident_pixel_nodiffs", 37, read(os.path.join(t, "ident.lut")))
    v3 = [("version", "3"), ("diffs_on_file", "0"), ("crange", "0 255"), ("mrange", "0 255"), ("krange", "0 255")]
    lutmap_model.table_file(os.path.join(t, "v3.lut"), 4, rng.uniform(0, 255, (4, 4, 4, 4)), mapping=(0, 8, 2),
                            in_space="cielab", out_space="cmykLinear",
                            extra=v3 + [("inputmaps", "1"), ("mapEntries", "4"), ("inputmap", "0 0.2 0.7 1"),
                                        ("offset", "20 20 20"), ("power", "1.5 1.5 1.5")])
    seed("lutdump_plain", 64 + 3, read(os.path.join(t, "v3.lut")))
    seed("lutdump_ps", 192 + 1, read(os.path.join(t, "v3.lut")))

seed("matrix_3x3_8", 2, b" 0.46 0.35 0.14 0.25 0.68 0.06 0.02 0.11 0.7\n")
seed("matrix_3x1_16", 11, b"0.299 0.587 0.114\n")
seed("matrix_4x3_8", 14, b"1 0 0\n0 1 0\n0 0 1\n0.3 0.3 0.3\n")
