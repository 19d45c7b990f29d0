"""Snapshots a fake machine and judges a removal against its manifest.

    check_removal.py snapshot ROOT OUT.json       every entry below ROOT and ROOT.outside
                                                  (lstat type and mode, SHA-256, link target)
                                                  and both hives, read by tests/support/hive.py
    check_removal.py judge ROOT BEFORE.json AFTER.json MODE
        MODE "removed":   after = before - manifest (files, keys, values), every restart entry
                          still there and named in PendingFileRenameOperations, every canary
                          byte-identical
        MODE "unchanged": after = before
        MODE "canaries":  every canary byte-identical, nothing outside the machine changed,
                          and the keys SOFTWARE\\Canary and SOFTWARE\\Other as they were
"""
import hashlib
import json
import os
import stat
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import hive  # noqa: E402

SKIP = {".briskplat", "manifest.json", "regsvr32.log", "held.ready"}
PENDING = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\PendingFileRenameOperations"


def entries(top, prefix):
    out = {}
    for folder, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(folder, name)
            rel = prefix + os.path.relpath(path, top)
            if rel.split(os.sep)[0] in SKIP:
                continue
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                out[rel] = ["link", os.readlink(path)]
            elif stat.S_ISDIR(st.st_mode):
                out[rel] = ["dir", oct(st.st_mode & 0o7777)]
            else:
                out[rel] = ["file", oct(st.st_mode & 0o7777), hashlib.sha256(open(path, "rb").read()).hexdigest()]
        dirs[:] = [d for d in dirs if not os.path.islink(os.path.join(folder, d))]
    return out


def snapshot(root):
    files = entries(root, "")
    files.update(entries(root + ".outside", "OUTSIDE/"))
    keys = {}
    for label, path in (("HKLM", "Windows/System32/config/SOFTWARE"), ("HKCU", "Users/Default/NTUSER.DAT")):
        full = os.path.join(root, path)
        if os.path.exists(full):
            for key, values in hive.parse(full).items():
                keys[label + "\\" + key] = {v[0]: [v[1], v[2]] for v in values}
    files = {k: v for k, v in files.items() if k not in ("Windows/System32/config/SOFTWARE",
                                                         "Users/Default/NTUSER.DAT")}
    return {"files": files, "keys": keys}


def below(path, prefix):
    return path == prefix or path.startswith(prefix + "\\")


def pending_names(keys):
    key, _, name = PENDING.rpartition("\\")
    value = keys.get(key, {}).get(name)
    if value is None:
        return []
    texts = bytes.fromhex(value[1]).decode("utf-16-le").split("\0")
    return [t[4:] for t in texts if t.startswith("\\??\\")]


def judge(root, before, after, mode):
    manifest = json.load(open(os.path.join(root, "manifest.json")))
    problems = []
    expected_files = dict(before["files"])
    expected_keys = {k: dict(v) for k, v in before["keys"].items()}
    if mode == "canaries":
        expected_files = {p: v for p, v in before["files"].items() if p.startswith("OUTSIDE/")}
        after = {"files": {p: v for p, v in after["files"].items() if p.startswith("OUTSIDE/") or
                           p in manifest["canaries"]}, "keys": after["keys"]}
        expected_keys = {k: v for k, v in before["keys"].items() if k in ("HKLM\\SOFTWARE\\Canary",
                                                                        "HKCU\\SOFTWARE\\Other")}
        after["keys"] = {k: v for k, v in after["keys"].items() if k in expected_keys}
        for c in manifest["canaries"]:
            expected_files[c] = before["files"].get(c)
    if mode == "removed":
        for f in manifest["files"]:
            for p in [p for p in expected_files if p == f or p.startswith(f + "/")]:
                del expected_files[p]
        for k in manifest["keys"]:
            for p in [p for p in expected_keys if below(p, k)]:
                del expected_keys[p]
        for v in manifest["values"]:
            key, _, name = v.rpartition("\\")
            expected_keys.get(key, {}).pop(name, None)
        marked = pending_names(after["keys"])
        for r in manifest["restart"]:
            full = os.path.join(root, r).replace("/", "\\")
            if full not in marked:
                problems.append("not marked for the restart: " + r)
    for p, v in expected_files.items():
        if after["files"].get(p) != v:
            problems.append("file %s: expected %s, found %s" % (p, v, after["files"].get(p)))
    for p in after["files"]:
        if p not in expected_files:
            problems.append("file %s: not expected" % p)
    session = PENDING.rpartition("\\")[0]
    for k, values in expected_keys.items():
        got = after["keys"].get(k)
        if got is None:
            problems.append("key %s: gone" % k)
        elif got != values:
            problems.append("key %s: values %s, expected %s" % (k, got, values))
    for k in after["keys"]:
        # A key emptied of its subkeys shows in the file for the first time: it was there.
        emptied = not after["keys"][k] and any(below(b, k) for b in before["keys"])
        if k not in expected_keys and not emptied and not (mode == "removed" and k == session):
            problems.append("key %s: not expected" % k)
    for c in manifest["canaries"]:
        if c not in after["files"] or after["files"][c] != before["files"].get(c):
            problems.append("canary changed: " + c)
    return problems


def main():
    if sys.argv[1] == "snapshot":
        json.dump(snapshot(sys.argv[2]), open(sys.argv[3], "w"), indent=1)
        return 0
    root, before, after, mode = sys.argv[2], json.load(open(sys.argv[3])), json.load(open(sys.argv[4])), sys.argv[5]
    problems = judge(root, before, after, mode)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
