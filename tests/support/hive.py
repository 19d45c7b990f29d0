"""Reads a briskplat registry hive file (the text form platform/README.md describes) on
its own, as a second reader of what the layer saves. Prints, as JSON, every key path with
its values as [name, type, data in hex], data as a program would read it: a quoted text
as UTF-16LE with its terminating zero, an unterminated one without, a dword as four bytes
little-endian, hex: as its bytes, multi: as its texts each with a zero unit and one more
zero unit after the last. A key's "@security" line is listed as a value of that name,
type 0, its SDDL text as UTF-8.

    hive.py FILE
"""
import json
import re
import sys

REG_SZ, REG_BINARY, REG_DWORD, REG_MULTI_SZ = 1, 3, 4, 7


def quoted(s, i):
    assert s[i] == '"', s
    out, i = "", i + 1
    while s[i] != '"':
        if s[i] == "\\":
            i += 1
        out += s[i]
        i += 1
    return out, i + 1


def parse(path):
    keys, cur = {}, None
    for raw in open(path, encoding="utf-8"):
        line = raw.rstrip("\r\n").lstrip(" \t")
        if not line or line.startswith("#"):
            continue
        if line.startswith("["):
            cur = keys.setdefault(line[1:-1], [])
            continue
        if line.startswith("@security"):
            # the key's security descriptor (SDDL), kept beside its values
            text, _ = quoted(line, line.index('"'))
            cur.append(["@security", 0, text.encode("utf-8").hex()])
            continue
        name, i = quoted(line, 0)
        rest = line[i:].strip()
        assert rest.startswith("="), line
        rest = rest[1:].strip()
        if rest.startswith("dword:"):
            value = (REG_DWORD, (int(rest[6:], 0)).to_bytes(4, "little"))
        elif rest.startswith("hex:"):
            body = rest[4:]
            value = (REG_BINARY, bytes(int(b, 16) for b in body.split(",")) if body else b"")
        elif rest.startswith("multi:"):
            texts, i = [], len("multi:")
            while i < len(rest):
                text, i = quoted(rest, i)
                texts.append(text)
                while i < len(rest) and rest[i] in " \t,":
                    i += 1
            value = (REG_MULTI_SZ, b"".join(t.encode("utf-16-le") + b"\0\0" for t in texts) + b"\0\0")
        elif rest.startswith("unterminated:"):
            text, _ = quoted(rest, len("unterminated:"))
            value = (REG_SZ, text.encode("utf-16-le"))
        else:
            text, _ = quoted(rest, 0)
            value = (REG_SZ, text.encode("utf-16-le") + b"\0\0")
        cur.append([name, value[0], value[1].hex()])
    return keys


if __name__ == "__main__":
    json.dump(parse(sys.argv[1]), sys.stdout)
