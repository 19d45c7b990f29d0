#!/usr/bin/env python3
"""An operation's input refusals are said once: a text its InputRules give (or the older
positional Refusals) is not also refused by a hand check in the same file.

Usage: refusal_texts_check.py SOURCE_ROOT [--strict]
Lists every file where a text stands in both. Without --strict only the files on
InputRules fail the check (the others are listed, still to move); with it every file does."""
import re
import sys
from pathlib import Path

LITERAL = re.compile(r'"((?:[^"\\]|\\.)*)"')
# A named text: const char* name = "..."; (or const char* const).
NAMED = re.compile(r'const\s+char\s*\*\s*(?:const\s+)?(\w+)\s*=\s*((?:"(?:[^"\\]|\\.)*"\s*)+);')
SETTER = re.compile(r'\.(?:type|compression|interleave|parts|photometry|dimensions|image_depth|mask_depth|'
                    r'omega_depth|uniform|line_bytes)_text\(\s*(?:[^,()]*,\s*)?("(?:[^"\\]|\\.)*"|\w+)')
AGGREGATE = re.compile(r'opkit::Refusals\s+\w+\s*=\s*\{(.*?)\};', re.S)
HAND = re.compile(r'\b(?:refuse|fail|no)\s*\((.*?)\)\s*;', re.S)


def texts_of(expr, named):
    """The texts an argument stands for: its literals (joined), or the named text's."""
    expr = expr.strip()
    if expr.startswith('"'):
        return {''.join(LITERAL.findall(expr))}
    return {named[expr]} if expr in named else set()


def check(path):
    src = path.read_text(errors='replace')
    named = {m.group(1): ''.join(LITERAL.findall(m.group(2))) for m in NAMED.finditer(src)}
    table = set()
    for m in SETTER.finditer(src):
        table |= texts_of(m.group(1), named)
    for m in AGGREGATE.finditer(src):
        for item in re.split(r',\s*(?=["\w])', m.group(1)):
            table |= texts_of(item, named)
    table.discard('')
    hand = set()
    for m in HAND.finditer(src):
        args = m.group(1)
        for lit in LITERAL.findall(args):
            hand.add(lit)
        for word in re.findall(r'\b\w+\b', args):
            if word in named:
                hand.add(named[word])
    return sorted(table & hand), 'InputRules' in src


def main():
    root = Path(sys.argv[1])
    strict = '--strict' in sys.argv[2:]
    failed = 0
    for path in sorted(root.rglob('*.cpp')):
        if 'core/opkit.cpp' in path.as_posix():
            continue
        both, ruled = check(path)
        if not both:
            continue
        blocking = strict or ruled
        failed += blocking
        print(('FAIL ' if blocking else 'todo ') + str(path.relative_to(root)))
        for t in both:
            print('    ' + t)
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
