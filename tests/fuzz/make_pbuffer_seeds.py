#!/usr/bin/env python3
"""Writes the seeds of pbuffer_fuzz.cpp into seeds/pbuffer: a call sequence of each buffer
kind (chunks of 1 to 8 lines, resets, refused keeps) and a small tagged page for smartseg,
htprotect and htprotect2 in the byte layout the target's head describes."""
import os
import random

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds", "pbuffer")


def sequence(kind, slots, lines, b, growable, rng):
    head = bytes([0, kind, slots, lines, b - 1, growable])
    pairs = []
    for _ in range(40):
        pairs += [255 if rng.random() < 0.05 else rng.randrange(1, 9), rng.randrange(0, 12)]
    return head + bytes(pairs)


def page(which, flags, sizes, layout, step, rng):
    head = bytes([which, 29, 12, flags, *sizes, layout, step])
    return head + bytes(rng.randrange(0, 256) for _ in range(300))


def main():
    rng = random.Random(142)
    os.makedirs(OUT, exist_ok=True)
    seeds = {
        "slide_8_slots": sequence(1, 8, 16, 5, 1, rng),
        "step_fixed": sequence(2, 0, 10, 3, 0, rng),
        "hybrid_2_slots": sequence(3, 2, 4, 7, 1, rng),
        "smartseg_all_planes": page(1, 0, (0, 0, 0), 0, 5, rng),
        "smartseg_two_channels": page(1, 5, (0, 0, 0), 1, 1, rng),
        "htprotect_5533": page(2, 5, (5, 3, 3), 0, 3, rng),
        "htprotect_new_channel": page(2, 3, (3, 3, 3), 2, 1, rng),
        "htprotect2_5533": page(3, 5, (5, 3, 3), 0, 4, rng),
    }
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
