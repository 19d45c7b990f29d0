#!/usr/bin/python3
"""An independent encoder of the attribute byte format, written from the format's own
description, to judge the library's encoder and reader.

It makes random attribute lists (every identifier and value kind, lists inside lists,
blobs, dimensions in every unit and in unknown ones) and prints one case a line:

    <description> TAB <raw-list state> TAB <indexed-list state> TAB <name-spaces state>

the states in hexadecimal. The description is a token list the test rebuilds the same
attributes from with the library's classes:

    list  := COUNT attr*
    attr  := id value
    id    := f N | F S | v N | V S | i N | c N T | C S T | n N
             (feature, new feature, value, new value, list-of-values item,
              capability: feature and type, new capability: name and type, name space)
    value := o GIVEN id | I GIVEN N | S GIVEN S | B GIVEN 0|1 | R GIVEN LOW HIGH
             | D GIVEN DIM DIM | d GIVEN DIM | r GIVEN CROSSFEED FEED UNITS
             | b GIVEN HEX | L GIVEN KIND list
    DIM   := VALUE UNITS   (VALUE a double as Python's repr writes it)
    S     := "-" for empty, else 4 hex digits a UTF-16 code unit
    HEX   := "-" for empty, else 2 hex digits a byte
    GIVEN  := 1 specified, 0 not

The name-spaces state holds the list as name space 1 + (case number mod 5).
Usage: attrbytes_model.py SEED COUNT
"""
import random
import struct
import sys

# Thousandths of a millimetre per unit, by unit number; other numbers convert to 0.
FACTORS = [25400.0, 2540.0, 254.0, 2.54, 1000.0, 100.0, 10.0, 1.0,
           352.77777777777777, 35.27777777777778, 3.5277777777777777]
VERSION = struct.pack("<4H", 5043, 600, 0, 0)


def round_rule(value, decimals, threshold):
    """The library's rounding: single-precision power of ten, fraction in 1e-5 units."""
    sign = -1.0 if value < 0 else 1.0
    a = abs(value)
    p = 1.0
    base = 10.0
    n = decimals
    while n:
        if n & 1:
            p = struct.unpack("<f", struct.pack("<f", p * base))[0]
        base = struct.unpack("<f", struct.pack("<f", base * base))[0]
        n >>= 1
    s = a * p
    whole = int(s)
    if whole > 2**31 - 1:
        whole = 0x7FFFFFFE
    frac = int(100000.0 * s) - 100000 * whole
    if int(100000.0 * threshold) < frac:
        whole += 1
    r = whole / p if decimals > 0 else float(whole)
    return sign * (r + 1e-7)


def dimension_thousandths(value, units):
    factor = FACTORS[units] if 0 <= units < len(FACTORS) else 0.0
    return int(round_rule(value * factor, 0, 0.499999))  # truncated, as GetLongValue does


def counted_string(units):
    return struct.pack("<h", len(units)) + b"".join(struct.pack("<H", u) for u in units)


# ---- identifiers: (kind letter, fields) -------------------------------------------------

ID_TYPES = {"f": 2, "F": 3, "v": 4, "V": 5, "i": 6, "c": 7, "C": 8, "n": 9}


def encode_id(ident):
    kind, fields = ident
    t = bytes([ID_TYPES[kind]])
    if kind in "fvin":
        return t + struct.pack("<i", fields[0])
    if kind in "FV":
        return t + counted_string(fields[0])
    if kind == "c":  # capability type first, then the feature
        return t + struct.pack("<h", fields[1]) + struct.pack("<i", fields[0])
    return t + struct.pack("<h", fields[1]) + counted_string(fields[0])


def id_key(ident):
    """Type number first; then numbers signed, names by code unit, prefix first."""
    kind, fields = ident
    if kind in "FV":
        return (ID_TYPES[kind], tuple(fields[0]))
    if kind == "C":
        return (ID_TYPES[kind], tuple(fields[0]), fields[1])
    return (ID_TYPES[kind],) + tuple(fields)


# ---- values: (kind letter, specified, fields) -------------------------------------------

VALUE_TYPES = {"o": 2, "I": 3, "S": 4, "B": 5, "R": 6, "D": 7, "d": 8, "r": 9, "b": 10, "L": 11}


def encode_value(value):
    kind, specified, fields = value
    out = bytes([VALUE_TYPES[kind], 0 if specified else 1])
    if kind == "o":
        return out + encode_id(fields[0])
    if kind == "I":
        return out + struct.pack("<i", fields[0])
    if kind == "S":
        return out + counted_string(fields[0])
    if kind == "B":
        return out + bytes([1 if fields[0] else 0])
    if kind == "R":
        return out + struct.pack("<ii", fields[0], fields[1])
    if kind == "D":
        return out + struct.pack("<ii", dimension_thousandths(*fields[0]), dimension_thousandths(*fields[1]))
    if kind == "d":
        return out + struct.pack("<i", dimension_thousandths(*fields[0]))
    if kind == "r":  # feed before cross-feed
        cross, feed, units = fields
        return out + struct.pack("<iih", feed, cross, units)
    if kind == "b":
        return out + struct.pack("<i", len(fields[0])) + fields[0]
    state = raw_state(fields[1])
    return out + bytes([fields[0]]) + struct.pack("<I", len(state)) + state


def encode_attr(attr):
    return encode_id(attr[0]) + encode_value(attr[1])


def raw_state(attrs):
    return b"ABRL" + b"".join(encode_attr(a) for a in attrs)


def indexed_state(attrs):
    return b"ABIL" + raw_state(sorted(attrs, key=lambda a: id_key(a[0])))


def name_spaces_state(number, attrs):
    entry = (("n", [number]), ("L", True, [0, attrs]))
    return b"ABNS" + VERSION + indexed_state([entry])


# ---- descriptions -----------------------------------------------------------------------

def desc_string(units):
    return "".join("%04x" % u for u in units) if units else "-"


def desc_id(ident):
    kind, fields = ident
    if kind in "fvin":
        return "%s %d" % (kind, fields[0])
    if kind in "FV":
        return "%s %s" % (kind, desc_string(fields[0]))
    if kind == "c":
        return "c %d %d" % (fields[0], fields[1])
    return "C %s %d" % (desc_string(fields[0]), fields[1])


def desc_dim(dim):
    return "%r %d" % dim


def desc_value(value):
    kind, specified, fields = value
    head = "%s %d" % (kind, 1 if specified else 0)
    if kind == "o":
        return head + " " + desc_id(fields[0])
    if kind == "S":
        return head + " " + desc_string(fields[0])
    if kind in "IBRr":
        return head + " " + " ".join(str(int(f)) for f in fields)
    if kind in "Dd":
        return head + " " + " ".join(desc_dim(f) for f in fields)
    if kind == "b":
        return head + " " + (fields[0].hex() or "-")
    return head + " %d " % fields[0] + desc_list(fields[1])


def desc_list(attrs):
    return " ".join([str(len(attrs))] + [desc_id(a[0]) + " " + desc_value(a[1]) for a in attrs])


# ---- random lists -----------------------------------------------------------------------

def rnd_units(rng):
    pool = [0x41, 0x7A, 0x20, 0xE9, 0x3A9, 0x4E2D, 0xD83D, 0xDE00, 0xFFFF, 0x30]
    return [rng.choice(pool) for _ in range(rng.randint(0, 6))]


def rnd_int32(rng):
    return rng.choice([0, 1, -1, 2**31 - 1, -2**31, rng.randint(-2**31, 2**31 - 1), rng.randint(-1000, 1000)])


def rnd_short(rng):
    return rng.choice([0, 1, -1, 32767, -32768, rng.randint(-32768, 32767)])


def rnd_id(rng):
    kind = rng.choice("fFvViCcn")
    if kind in "fvin":
        return (kind, [rnd_int32(rng)])
    if kind in "FV":
        return (kind, [rnd_units(rng)])
    if kind == "c":
        return (kind, [rnd_int32(rng), rnd_short(rng)])
    return (kind, [rnd_units(rng), rnd_short(rng)])


def rnd_dim(rng):
    units = rng.choice(list(range(11)) + [11, 99])
    value = rng.choice([rng.randint(-3000, 3000) / rng.choice([1, 2, 4, 8, 10, 100]),
                        rng.uniform(-3000.0, 3000.0), 0.0])
    return (value, units)


def rnd_value(rng, depth):
    kinds = "oISBRDdrb" + ("L" if depth < 3 else "")
    kind = rng.choice(kinds)
    specified = rng.random() < 0.8
    if kind == "o":
        return (kind, specified, [rnd_id(rng)])
    if kind == "I":
        return (kind, specified, [rnd_int32(rng)])
    if kind == "S":
        return (kind, specified, [rnd_units(rng)])
    if kind == "B":
        return (kind, specified, [rng.random() < 0.5])
    if kind == "R":
        return (kind, specified, [rnd_int32(rng), rnd_int32(rng)])
    if kind == "D":
        return (kind, specified, [rnd_dim(rng), rnd_dim(rng)])
    if kind == "d":
        return (kind, specified, [rnd_dim(rng)])
    if kind == "r":
        return (kind, specified, [rnd_int32(rng), rnd_int32(rng), rnd_short(rng)])
    if kind == "b":
        return (kind, specified, [bytes(rng.randrange(256) for _ in range(rng.choice([0, 1, 5, 79, 80, 90])))])
    return (kind, specified, [rng.randrange(256), rnd_list(rng, depth + 1)])


def rnd_list(rng, depth):
    """Attributes with distinct identifiers, so every list is also a valid indexed list."""
    attrs, keys = [], set()
    for _ in range(rng.randint(0, 6 if depth == 0 else 3)):
        ident = rnd_id(rng)
        if id_key(ident) in keys:
            continue
        keys.add(id_key(ident))
        attrs.append((ident, rnd_value(rng, depth)))
    return attrs


def main():
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(seed)
    for case in range(count):
        attrs = rnd_list(rng, 0)
        print("\t".join([desc_list(attrs), raw_state(attrs).hex(), indexed_state(attrs).hex(),
                         name_spaces_state(1 + case % 5, attrs).hex()]))


if __name__ == "__main__":
    main()
