#!/usr/bin/env python3
"""Writes the seeds of kernels_fuzz.cpp into seeds/kernels: the kernel texts, tag maps and
sizes the convolution family's tests use, each behind its header line
"op depth parts width height flags a b"."""
import os

SEEDS = {
    "default_box": ("0 0 0 20 9 0 0 0", ""),
    "binomial_text_16": ("0 1 1 23 7 2 0 0", "3 3 1 2 1 2 4 2 1 2 1"),
    "top_left_grid": ("0 0 0 9 5 0 0 0", "2 2 1 1 1 1"),
    "early_end": ("0 0 0 9 5 128 0 140", "3 3 1 2 3"),
    "no_numbers": ("0 0 0 9 5 0 0 0", "no numbers"),
    "gaussian_4_4": ("0 0 0 17 11 64 4 4", ""),
    "laplacian_fast": ("0 0 2 17 11 4 0 0", "3 3 0 -1 0 -1 4 -1 0 -1 0"),
    "sigma_masked": ("0 0 0 17 11 40 10 0", "3 3 1 1 1 1 0 1 1 1 1"),
    "pixel_masked": ("0 0 2 15 6 9 0 0", "3 5 1 2 3 2 1 2 3 4 3 2 1 2 3 2 1"),
    "two_kernels_by_tag": ("0 0 1 19 9 16 0 0", "3 3 1 1 1 1 1 1 1 1 1|5 5 1|0: Function.Picture, 1: Function.Text"),
    "tag_else_line": ("0 0 0 9 5 16 0 0", "3 3 1 1 1 1 1 1 1 1 1|0: Function.Text, else"),
    "blur_default": ("1 0 0 30 11 0 13 13", ""),
    "blur_even_window": ("1 1 2 30 11 2 12 11", ""),
    "blur_separation": ("1 0 2 30 11 256 9 15", ""),
    "pyramid_default": ("2 0 0 30 11 0 11 11", ""),
    "pyramid_9_tags_16": ("2 1 1 30 11 16 17 17", " |Function.Text"),
    "pyramid_3_5_narrow": ("2 0 0 2 11 0 11 13", ""),
}


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds", "kernels")
    os.makedirs(out, exist_ok=True)
    for name, (head, text) in SEEDS.items():
        with open(os.path.join(out, name), "w") as f:
            f.write(head + "\n" + text)


if __name__ == "__main__":
    main()
