#!/usr/bin/env python3
"""Prints every object of a PDF as qpdf --json=2 sees it, one line each, in the canonical
form the reader test prints its own objects in:  N G: value
null, true, false; integers in decimal, reals with four decimals; names /Name; strings as
<hex> (text strings that are not ASCII as <?>); references N G R; [a b]; dictionaries
<</Key value ...>> with keys sorted; streams as stream<<dict>>.
"""
import json
import subprocess
import sys


def canon(v):
    if v is None:
        return 'null'
    if isinstance(v, bool):
        return 'true' if v else 'false'
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return '%.4f' % v
    if isinstance(v, str):
        if v.startswith('/'):
            return v
        if v.startswith('b:'):
            return '<' + v[2:].lower() + '>'
        if v.startswith('u:'):
            t = v[2:]
            return '<' + t.encode('ascii').hex() + '>' if t.isascii() else '<?>'
        if v.endswith(' R'):
            return v
        raise ValueError(v)
    if isinstance(v, list):
        return '[' + ' '.join(canon(x) for x in v) + ']'
    if isinstance(v, dict):
        return '<<' + ' '.join(k + ' ' + canon(v[k]) for k in sorted(v)) + '>>'
    raise ValueError(repr(v))


def main():
    out = subprocess.run(['qpdf', '--json=2', '--json-key=qpdf', sys.argv[1]],
                         check=True, capture_output=True).stdout
    objects = json.loads(out)['qpdf'][1]
    lines = []
    for key, o in objects.items():
        if not key.startswith('obj:'):
            continue
        n, g, _ = key[4:].split()
        text = 'stream' + canon(o['stream']['dict']) if 'stream' in o else canon(o['value'])
        lines.append((int(n), int(g), text))
    for n, g, text in sorted(lines):
        print('%d %d: %s' % (n, g, text))


if __name__ == '__main__':
    main()
