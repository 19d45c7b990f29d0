"""Model of the Floyd-Steinberg row kernels: the packed 3 x 10-bit arithmetic as the
kernels' own definition states it, on Python integers, with the tables built by NumPy.

Reads manifest.txt from the folder given; each line
  "name kind width offset start stride rows first"
names name.mem, a block of memory whose byte 0 lies on a multiple of 4, holding `rows`
source rows `stride` bytes apart from byte `first` (first mod 4 = offset), and
name.map: the value map (256 bytes; two maps for kind 4, first then second pixel).
kind is 8 (1-bit output, fixed tables), 3 (2-bit output, the test's four-level tables),
4 (4-bit rows, fixed tables; start = 1 when rows begin at a low nibble) or 9 (as 8, but
exactly `width` pixels a row whatever the offset: the kernel of several rows).
Logical byte k of the row at address r is memory byte (r + k) XOR 3.
It loads the first row into a zeroed error row, runs one kernel call for each further
row and writes name.exp: for each call its output words (little-endian uint32) plus one
word of 0xA5A5A5A5 where the kernel must not write, then the error row E[0 .. N + 3]
after the last call.

usage: floyd_model.py <folder>
"""
import os
import sys
import numpy as np

M32 = 0xFFFFFFFF
GUARDS = 1 << 21 | 1 << 10  # cleared after each add: no carry passes from field to field


def trunc_div(a, b):
    q = np.abs(a) // b
    return np.where(a < 0, -q, q)


def fixed_tables():
    v = np.arange(1024, dtype=np.int64)
    e = np.where(v < 128, v, v - 255)
    live = v < 256
    right = np.where(live, (trunc_div(7 * e, 16) % 1024) << 11, 0)
    right = right + np.where((v >= 128) & (v < 512), 0xFFC00000, 0)
    below = np.where(live, (trunc_div(3 * e, 16) % 1024) << 22 |
                     (trunc_div(5 * e, 16) % 1024) << 11 | (trunc_div(e, 16) % 1024), 0)
    clamp = np.where(v < 256, v, np.where(v < 512, 255, 0))
    return [int(x) for x in right], [int(x) for x in below], [int(x) for x in clamp]


def four_level_tables():
    # Levels 0, 85, 170, 255 at the nearest; the level lands in bits 31-30 of the sum
    # (field 256 L + 64, so a carry from the second field cannot change it).
    v = np.arange(1024, dtype=np.int64)
    level = np.where(v < 256, (v + 42) // 85, np.where(v < 512, 3, 0))
    e = np.where(v < 256, v - 85 * level, 0)
    right = ((256 * level + 64 - v) % 1024) << 22 | (trunc_div(7 * e, 16) % 1024) << 11
    below = (trunc_div(3 * e, 16) % 1024) << 22 | (trunc_div(5 * e, 16) % 1024) << 11 | \
        (trunc_div(e, 16) % 1024)
    clamp = np.where(v < 256, v, np.where(v < 512, 255, 0))
    return [int(x) for x in right], [int(x) for x in below], [int(x) for x in clamp]


def round_up(v, u):
    return (v + u - 1) // u * u


def main():
    folder = sys.argv[1]
    with open(os.path.join(folder, "manifest.txt")) as f:
        lines = [l.split() for l in f if l.strip()]
    tables = {8: fixed_tables(), 9: fixed_tables(), 4: fixed_tables(), 3: four_level_tables()}
    for name, *nums in lines:
        kind, width, offset, start, stride, rows, first = map(int, nums)
        mem = np.fromfile(os.path.join(folder, name + ".mem"), dtype=np.uint8)
        maps = np.fromfile(os.path.join(folder, name + ".map"), dtype=np.uint8)
        assert first % 4 == offset
        right, below, clamp = tables[kind]

        def byte(row, k):
            return int(mem[(row + k) ^ 3])

        def value(row, k):
            if kind != 4:
                return int(maps[byte(row, k)])
            n = start + k
            b = byte(row, n // 2)  # floor: nibble -1 is the low one of byte -1
            return int(maps[256 + b] if n % 2 else maps[b])

        E = [0] * (2 * stride + 200)
        if kind == 4:
            for k in range((round_up(width, 32) + 6) // 2):
                b = byte(first, k)
                E[1 + 2 * k] = int(maps[b])
                E[2 + 2 * k] = int(maps[256 + b])
        else:
            for i in range(round_up(width, 16 if kind == 3 else 32) + 5):
                E[1 + i] = int(maps[byte(first, i)])
        E[0] = 0
        bits = 2 if kind == 3 else 1
        out = []
        for r in range(1, rows):
            row = first + r * stride
            if kind == 4:
                lead = 2 * offset + start
                n = round_up(width + lead, 8) - lead
            elif kind == 9:
                n = width
            else:
                n = round_up(width + offset, 4) - offset
            cur = E[1] << 22 | E[2] << 11 | E[3]
            nxt = value(row, -1) << 22 | value(row, 0) << 11 | value(row, 1)
            decisions = []
            for x in range(n):
                v = cur >> 22
                nxt = (nxt + below[v]) & M32 & ~GUARDS
                s = cur + right[v]
                if bits == 1:
                    d = 1 if s < (1 << 32) else 0
                else:
                    d = (s & M32) >> 30
                decisions.append(d if x < width else 0)
                cur = (((s & M32) << 11) & M32) + E[x + 4]
                E[x] = clamp[nxt >> 22]
                nxt = ((nxt << 11) & M32) + value(row, x + 2)
            E[n] = clamp[nxt >> 22]
            nxt = ((nxt << 11) & M32) + value(row, n + 2)
            E[n + 1] = clamp[nxt >> 22]
            E[n + 2] = clamp[(nxt >> 11) & 1023]
            E[n + 3] = clamp[nxt & 1023]
            per = 32 // bits
            for w0 in range(0, n, per):
                word = 0
                chunk = decisions[w0:w0 + per]
                for d in chunk:
                    word = word << bits | d
                out.append(word << (32 - bits * len(chunk)))
            out.append(0xA5A5A5A5)
        data = np.array(out, dtype="<u4").tobytes() + bytes(E[:n + 4])
        with open(os.path.join(folder, name + ".exp"), "wb") as f:
            f.write(data)


main()
