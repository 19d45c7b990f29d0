#!/usr/bin/env python3
"""Checks that the map of the tree keeps up with it: every folder that holds sources (.cpp,
.h) has a line in docs/ARCHITECTURE.md, and no README.md names a file that is not there.

A folder has a line when the first column of a row of the map's table names it (`path/`),
or a path in the row's second column names it relative to the row's folder (`sil/` on the
row of `devlink/`). A folder under tests/ or bench/ also has one when it mirrors a folder of
the tree outside them (tests/imgforge/io mirrors imgforge/io).

A README names a file with a path in backquotes that ends in a file's suffix or in "/"
(`lzw.cpp`, `liberr/`, `pixr_*.cpp`). The path is looked for from the README's folder and
each folder above it up to the tree's root: in the folder, in its include/ (headers are
named as they are included), and in its mirrors under tests/ and bench/; and from a folder
named earlier on the same line (a table row's subfolder). A pattern must match at least
one file there or below. Paths with a placeholder (`<family>_test.cpp`) or a space, a bare
suffix (`.h`) and the build's output (`build/out/feyn.pdf`) are not names of the tree.

Usage: tools/check_map.py [--root DIR]
  --root DIR   the tree (default: the one this script stands in)
Prints each fault and exits 1 when there is one."""
import argparse
import glob
import os
import re
import subprocess
import sys

MAP = "docs/ARCHITECTURE.md"
SOURCE_SUFFIXES = (".cpp", ".h")
MIRRORS = ("tests", "bench")
FILE_SUFFIXES = (".cpp", ".h", ".c", ".inc", ".py", ".sh", ".md", ".txt", ".cmake", ".dat", ".json",
                 ".xml", ".ini", ".supp", ".tif", ".jpg", ".png", ".pdf", ".jb2", ".in")
QUOTED = re.compile(r"`([^`\n]+)`")
ROW = re.compile(r"^\|\s*`([^`]+)`\s*\|(.*)\|\s*$")


def tracked_files(root):
    """The files git tracks or would track, relative to root; outside git, every file below it."""
    try:
        out = subprocess.run(["git", "-C", root, "ls-files", "-z", "--cached", "--others", "--exclude-standard"], check=True, capture_output=True).stdout
        return [p for p in out.decode().split("\0") if p]
    except (OSError, subprocess.CalledProcessError):
        found = []
        for base, dirs, files in os.walk(root):
            dirs[:] = [d for d in dirs if not d.startswith(".") and not d.startswith("build")]
            found += [os.path.relpath(os.path.join(base, f), root) for f in files]
        return found


def source_folders(files):
    return sorted({os.path.dirname(f) or "." for f in files if f.endswith(SOURCE_SUFFIXES)})


def mapped_folders(map_text):
    """The folders the map's table gives a line, without their trailing slash."""
    folders = set()
    for line in map_text.splitlines():
        row = ROW.match(line)
        if not row:
            continue
        folder = row.group(1).strip().rstrip("/")
        folders.add(folder)
        for path in QUOTED.findall(row.group(2)):
            path = path.strip()
            if path.endswith("/") and " " not in path and "<" not in path:
                folders.add(f"{folder}/{path.rstrip('/')}")
    return folders


def has_line(folder, mapped, all_folders):
    if folder in mapped:
        return True
    top, _, rest = folder.partition("/")
    # A mirror folder counts when the folder it mirrors is one of the tree's.
    return top in MIRRORS and rest != "" and rest in all_folders


def is_name(path):
    if " " in path or "<" in path or ">" in path or path.startswith(("-", "$", "http")):
        return False
    if path.split("/")[0].startswith("build") or path in FILE_SUFFIXES:
        return False
    return path.endswith("/") or path.endswith(FILE_SUFFIXES)


def exists(root, base, path):
    candidate = os.path.normpath(os.path.join(root, base, path))
    if any(c in path for c in "*?["):
        # A pattern speaks of the folder and what lies below it (`*_test.cpp` in tests/).
        below = os.path.join(os.path.dirname(candidate), "**", os.path.basename(candidate))
        return bool(glob.glob(candidate) or glob.glob(below, recursive=True))
    return os.path.exists(candidate)


def bases(readme_dir):
    """The folders a README's paths are taken from, nearest first."""
    folder = readme_dir
    while True:
        yield folder
        yield os.path.join(folder, "include")
        for mirror in MIRRORS:
            if folder not in ("", "."):
                yield os.path.join(mirror, folder)
        if folder in ("", "."):
            return
        folder = os.path.dirname(folder)


def resolves(root, readme_dir, path, line_folders):
    return any(exists(root, b, path) for b in list(line_folders) + list(bases(readme_dir)))


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description="Checks the map of the tree and its READMEs.")
    parser.add_argument("--root", default=here, help="the tree (default: the one this script stands in)")
    root = parser.parse_args().root

    faults = []
    files = tracked_files(root)
    try:
        with open(os.path.join(root, MAP), encoding="utf-8") as f:
            mapped = mapped_folders(f.read())
    except OSError as e:
        print(f"check_map: cannot read {MAP}: {e.strerror}", file=sys.stderr)
        return 1
    all_folders = set()
    for f in files:
        d = os.path.dirname(f)
        while d:
            all_folders.add(d)
            d = os.path.dirname(d)
    all_folders = {d for d in all_folders if d.split("/")[0] not in MIRRORS}
    for folder in source_folders(files):
        if not has_line(folder, mapped, all_folders):
            faults.append(f"{folder}/: holds sources but has no line in {MAP}")

    for readme in sorted(f for f in files if os.path.basename(f) == "README.md"):
        readme_dir = os.path.dirname(readme)
        with open(os.path.join(root, readme), encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                line_folders = []
                for path in QUOTED.findall(line):
                    path = path.strip()
                    if not is_name(path):
                        continue
                    if not resolves(root, readme_dir, path, line_folders):
                        faults.append(f"{readme}:{number}: names `{path}`, which is not in the tree")
                    elif path.endswith("/"):
                        line_folders += [os.path.join(b, path) for b in bases(readme_dir) if exists(root, b, path)]

    for fault in faults:
        print(fault)
    if faults:
        print(f"check_map: {len(faults)} fault(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
