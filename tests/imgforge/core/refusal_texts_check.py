#!/usr/bin/env python3
"""An operation's input refusals are said once: a text its InputRules give (or the older
positional Refusals) is not also refused by a hand check before the kit's check (between
the start of the function that calls opkit::accept and its first call); a check after it, of
what the kit cannot see (the arguments, the output), may say the same words.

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
                    r'omega_depth|uniform|line_bytes|own)_text\(\s*(?:[^,()]*,\s*)?("(?:[^"\\]|\\.)*"|\w+)')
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
    for start, end in before_accept(src):
        hand |= hand_texts(src[start:end], named)
    return sorted(table & hand), 'InputRules' in src


FUNCTION_START = re.compile(r'^[A-Za-z].*\)\s*(?:const\s*)?(?:noexcept\s*)?\{\s*$', re.M)


def before_accept(src):
    """The stretches from the start of each function that calls accept to its first call."""
    seen = set()
    for m in re.finditer(r'\bopkit::accept\s*\(', src):
        starts = [f.start() for f in FUNCTION_START.finditer(src, 0, m.start())]
        start = starts[-1] if starts else 0
        if start not in seen:
            seen.add(start)
            yield start, m.start()


# A hand check of the input's format: it tests a header field the format lines or the kit's
# checks cover, or refuses as a bad input format (a check of the input list with the same
# words is no repeat).
HEADER_FIELD = re.compile(r'(?:->|\.)(?:interleave|dimCount|dims|compression|photometry|bitsPerSample|imageParts|'
                          r'maskParts|extraParts|type|bytesPerLine)\b')


def hand_texts(src, named):
    hand = set()
    for m in HAND.finditer(src):
        head = max(src.rfind(';', 0, m.start()), src.rfind('{', 0, m.start()), src.rfind('}', 0, m.start()))
        args = m.group(1)
        if not HEADER_FIELD.search(src[head + 1:m.start()]) and 'msg::input_format' not in args:
            continue
        for lit in LITERAL.findall(args):
            hand.add(lit)
        for word in re.findall(r'\b\w+\b', args):
            if word in named:
                hand.add(named[word])
    return hand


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
