#!/usr/bin/env python3
"""Prints the figures of how much set-up the engine's operations still do by hand, beside
the operation kit (imgforge/core/opkit.*): run it before and after a change to the kit or to
an operation family and compare.

  init lines      lines of init-type functions (init, *_init, init_*, *setup*, *set_up*,
                  and the exported QEng* entry points) in the operation files, out of all
                  their lines, and the median per operation file
  hand checks     operation files that refuse by a dimCount comparison of their own, and
                  those that re-check a photometry their own format lines already name (a
                  comparison in the condition of an if that refuses: one that picks a path
                  or reads a size is no check)
  offset sites    sums of line bytes over separations (`+= ...bytesPerLine[`/`line_bytes[`)
                  outside the kit, and the files they stand in
  QE literals     "QE-nn:" texts written into string literals in engine sources outside the
                  message table (core/messages.*), and the files they stand in
  arg builders    classes that build an inner operation's argument vector (a class that
                  mentions QEngWord and has a member that stores an argument's `spec` as a word)

An operation file is a .cpp under imgforge/ that makes a descriptor (opkit::Describe or a
QEngFuncDesc initialiser). Counting is by text, with comments and string contents blanked
where it matters; a figure is a place to look, not a verdict.

Usage: tools/opkit_figures.py [--root DIR] [--list KIND]
  --root DIR   the tree (default: the one this script stands in)
  --list KIND  also print the files behind one figure: init, dims, photometry, offsets,
               literals, builders"""
import argparse
import os
import re
import statistics
import sys

ENGINE = "imgforge"
KIT_FILES = {"imgforge/core/opkit.cpp", "imgforge/core/opkit.h"}
MESSAGE_FILES = {"imgforge/core/messages.cpp", "imgforge/core/messages.h"}


def sources(root, exts=(".cpp", ".h")):
    base = os.path.join(root, ENGINE)
    for d, dirs, files in os.walk(base):
        dirs.sort()
        for f in sorted(files):
            if f.endswith(exts):
                p = os.path.join(d, f)
                yield os.path.relpath(p, root), p


def blank(text, keep_strings=False):
    """The text with comments (and, unless keep_strings, string and character contents)
    replaced by spaces, newlines kept, so that offsets and line numbers still hold."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            # A raw string literal is rare here; treat R"( ... )" as its delimiters say.
            if c == '"' and i > 0 and text[i - 1] == "R":
                m = re.match(r'"([^(]*)\(', text[i:])
                if m:
                    end = text.find(")" + m.group(1) + '"', i)
                    end = n if end < 0 else end + len(m.group(1)) + 2
                    body = text[i:end]
                    out.append(body if keep_strings else re.sub(r"[^\n]", " ", body))
                    i = end
                    continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            body = text[i:j]
            out.append(body if keep_strings else c + " " * (len(body) - 2) + c if len(body) >= 2 else body)
            i = j
        else:
            out.append(c)
            i += 1
    return "".join(out)


INIT_NAME = re.compile(r"^(init|\w+_init|init_\w+|\w*set_?up\w*|QEng\w+)$", re.I)
FUNC_HEAD = re.compile(r"^(?:[A-Za-z_][\w:<>,\s\*&\"]*?[\s\*&])?((?:\w+::)*~?\w+)\s*\(", re.M)
CONTROL = {"if", "for", "while", "switch", "return", "sizeof", "catch", "static_assert", "decltype"}


def functions(code):
    """(name, first line, last line) of each function defined at the top of a namespace
    (the house style does not indent namespace bodies)."""
    found = []
    for m in FUNC_HEAD.finditer(code):
        name = m.group(1).split("::")[-1]
        if name in CONTROL:
            continue
        # The head runs to the body's brace; a declaration ends with ';' first.
        k = m.end()
        depth = 1
        while k < len(code) and depth:
            depth += {"(": 1, ")": -1}.get(code[k], 0)
            k += 1
        rest = code[k:k + 400]
        brace = rest.find("{")
        semi = rest.find(";")
        if brace < 0 or (0 <= semi < brace):
            continue
        start = k + brace
        depth, j = 0, start
        while j < len(code):
            if code[j] == "{":
                depth += 1
            elif code[j] == "}":
                depth -= 1
                if depth == 0:
                    break
            j += 1
        first = code.count("\n", 0, m.start()) + 1
        last = code.count("\n", 0, j) + 1
        found.append((name, first, last))
    return found


def is_operation(text):
    return "opkit::Describe(" in text or re.search(r"QEngFuncDesc\s+\w+\s*=\s*\{", text) is not None


FORMATS = re.compile(r"_formats\[\]\s*=\s*\{(.*?)\};", re.S)
NAMED_PHOTOMETRY = re.compile(r"photometry\(\s*(?!\*)[^)]+\)")
DIMS_CHECK = re.compile(r"dimCount\s*(?:!=|==|<=|>=|<|>)|(?:!=|==|<=|>=|<|>)\s*\w+(?:->|\.)dimCount")
PHOTO_CHECK = re.compile(r"photometry\s*(?:!=|==)|(?:!=|==)\s*[\w\[\]]+(?:->|\.)photometry\b")
IF_HEAD = re.compile(r"\bif\s*\(")
# The statement after a condition refuses when it returns a recorded message.
REFUSAL = re.compile(r"\s*\{?\s*return\s+(?:opkit::)?(?:fail|refuse|QEngSetError|no)\s*\(")
OFFSET_SITE = re.compile(r"\+=\s*[^;]*\b(?:bytesPerLine|line_bytes)\s*\[")
QE_LITERAL = re.compile(r'"QE-\d\d:')
BUILDER_MEMBER = re.compile(r"\w+\s*\(\s*const char\s*\*\s*spec\b[^)]*\)\s*(?:const\s*)?\{[^}]*QEngWord>\(spec\)")
CLASS_HEAD = re.compile(r"^(?:class|struct)\s+(\w+)\s*(?:final\s*)?(?::[^{;]*)?\{", re.M)


def class_body(code, at):
    depth, j = 0, at
    while j < len(code):
        if code[j] == "{":
            depth += 1
        elif code[j] == "}":
            depth -= 1
            if depth == 0:
                return code[at:j]
        j += 1
    return code[at:]


def refusals(code, check):
    """The comparisons check finds that stand in the condition of an if whose statement
    refuses the input."""
    hits = 0
    for m in IF_HEAD.finditer(code):
        depth, j = 1, m.end()
        while j < len(code) and depth:
            depth += {"(": 1, ")": -1}.get(code[j], 0)
            j += 1
        if REFUSAL.match(code, j):
            hits += len(check.findall(code[m.end():j - 1]))
    return hits


def measure(root):
    fig = {k: [] for k in ("init", "dims", "photometry", "offsets", "literals", "builders")}
    op_lines_total = 0
    init_per_op = []
    for rel, path in sources(root):
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
        code = blank(text)
        with_strings = blank(text, keep_strings=True)
        if rel not in MESSAGE_FILES:
            hits = len(QE_LITERAL.findall(with_strings))
            if hits:
                fig["literals"].append((rel, hits))
        if rel not in KIT_FILES:
            hits = len(OFFSET_SITE.findall(code))
            if hits:
                fig["offsets"].append((rel, hits))
            for m in CLASS_HEAD.finditer(code):
                body = class_body(code, code.find("{", m.start()))
                name = m.group(1)
                if "QEngWord" in body and BUILDER_MEMBER.search(body):
                    fig["builders"].append((rel + ":" + name, 1))
        if not rel.endswith(".cpp") or not is_operation(text):
            continue
        lines = text.count("\n")
        op_lines_total += lines
        init = sum(last - first + 1 for name, first, last in functions(code) if INIT_NAME.match(name))
        init_per_op.append(init)
        fig["init"].append((rel, init))
        hits = refusals(code, DIMS_CHECK)
        if hits:
            fig["dims"].append((rel, hits))
        formats = " ".join(FORMATS.findall(with_strings))
        if NAMED_PHOTOMETRY.search(formats):
            hits = refusals(code, PHOTO_CHECK)
            if hits:
                fig["photometry"].append((rel, hits))
    return fig, op_lines_total, init_per_op


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--root", default=here)
    ap.add_argument("--list", choices=("init", "dims", "photometry", "offsets", "literals", "builders"))
    a = ap.parse_args()
    if not os.path.isdir(os.path.join(a.root, ENGINE)):
        sys.exit(f"opkit_figures: no {ENGINE}/ under {a.root}")
    fig, total, per_op = measure(a.root)
    init_total = sum(per_op)
    median = statistics.median(per_op) if per_op else 0
    print(f"operation files:           {len(per_op)}")
    print(f"init lines:                {init_total} of {total} (median {median:g} an operation)")
    print(f"hand photometry checks:    {len(fig['photometry'])} files")
    print(f"hand dimension checks:     {len(fig['dims'])} files")
    print(f"offset sites:              {sum(n for _, n in fig['offsets'])} in {len(fig['offsets'])} files")
    print(f"QE-nn literals:            {sum(n for _, n in fig['literals'])} in {len(fig['literals'])} files")
    print(f"argument builders:         {len(fig['builders'])}")
    if a.list:
        print()
        for rel, n in sorted(fig[a.list], key=lambda x: (-x[1], x[0])):
            print(f"{n:6d}  {rel}")


if __name__ == "__main__":
    main()
