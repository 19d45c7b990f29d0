"""Runs one uninstaller case: makes the installation its options describe, runs the real
program on it with the case's user actions, and judges the journal and the machine.

    run_case.py CASE_DIR SCANPURGE TEXTLIB WORK_DIR

A case folder holds "options" (make_install.py's JSON, and "expect": "removed" or
"unchanged"), "ui" (one action a line: "answer N" answers the next message box, any other
line is a line of the dialogs' drive file, as "click 3" or "rows 0,2") and "expected" (the
journal lines, "<root>" for the machine's root, that must come in this order; a line
starting with "!" must not come at all, one starting with "^" must come right after the
line matched before it in the same journal). Journal lines are the program's "purge", "dialog"
and "messagebox" lines, the device installer's lines ("setupapi ...") and the stub
regsvr32's ("regsvr32 ...").
"""
import json
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def alive(pid):
    try:
        os.kill(pid, 0)
    except OSError:
        return False
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


def main():
    case, scanpurge, textlib, work = sys.argv[1:5]
    root = os.path.join(work, "root")
    os.makedirs(work, exist_ok=True)
    options = json.load(open(os.path.join(case, "options")))
    py = sys.executable
    subprocess.check_call([py, os.path.join(HERE, "make_install.py"), os.path.join(case, "options"), root,
                           scanpurge, textlib])
    manifest = json.load(open(os.path.join(root, "manifest.json")))
    before, after = os.path.join(work, "before.json"), os.path.join(work, "after.json")
    problems = []
    try:
        subprocess.check_call([py, os.path.join(HERE, "check_removal.py"), "snapshot", root, before])
        env = dict(os.environ, BRISKPLAT_MACHINE=os.path.join(root, "machine"),
                   BRISKPLAT_PROGRAM_FILES=os.path.join(root, "Program Files"))
        answers, drive = [], []
        for line in open(os.path.join(case, "ui")).read().splitlines():
            if line.strip():
                (answers if line.startswith("answer ") else drive).append(line)
        with open(os.path.join(root, ".briskplat", "answers"), "w") as f:
            f.write("".join(a.split()[1] + "\n" for a in answers))
        program = os.path.join(root, "Program Files", "Orvel", "Scan Uninstaller", "scanpurge")
        proc = subprocess.Popen([program], env=env, cwd=work)
        with open(os.path.join(root, ".briskplat", "windows", "%d.drive" % proc.pid), "w") as f:
            f.write("".join(d + "\n" for d in drive))
        try:
            code = proc.wait(timeout=60)
            if code != 0:
                problems.append("exit code %d" % code)
        except subprocess.TimeoutExpired:
            proc.kill()
            problems.append("the program did not end")
        time.sleep(0.3)  # programs sent WM_CLOSE end on their own
        if "survivor" in manifest and not alive(manifest["survivor"]):
            problems.append("a program of a listed name outside the package was ended")
        subprocess.check_call([py, os.path.join(HERE, "check_removal.py"), "snapshot", root, after])
        judged = subprocess.run([py, os.path.join(HERE, "check_removal.py"), "judge", root, before, after,
                                 options.get("expect", "removed")], capture_output=True, text=True)
        problems += judged.stdout.splitlines()

        journal = []
        ui = os.path.join(root, ".briskplat", "windows", "%d.ui" % proc.pid)
        for path, prefix in ((ui, ""), (os.path.join(root, ".briskplat", "setupapi"), "setupapi "),
                             (os.path.join(root, "regsvr32.log"), "regsvr32 "),
                             (os.path.join(root, ".briskplat", "questions"), "question ")):
            if os.path.exists(path):
                for line in open(path, encoding="utf-8", errors="replace").read().splitlines():
                    if prefix or line.startswith(("purge ", "dialog ", "messagebox ")):
                        journal.append(prefix + line.replace(root.replace("/", "\\"), "<root>").replace(root, "<root>"))
        expected = [l for l in open(os.path.join(case, "expected")).read().splitlines() if l.strip()]
        # Order counts within each journal: the program's, the device installer's, the stub's.
        def source(line):
            return line.split(" ")[0] if line.startswith(("setupapi ", "regsvr32 ", "question ")) else ""
        at = {}
        for e in expected:
            if e.startswith("!"):
                if e[1:] in journal:
                    problems.append("journal has: " + e[1:])
                continue
            next_only = e.startswith("^")
            e = e[1:] if next_only else e
            mine = [j for j in journal if source(j) == source(e)]
            i = at.get(source(e), 0)
            while i < len(mine) and mine[i] != e and not next_only:
                i += 1
            if i == len(mine) or mine[i] != e:
                problems.append("journal lacks (%s): %s" % ("right after the line before" if next_only else "in order", e))
            else:
                at[source(e)] = i + 1
        if problems:
            print("journal:\n  " + "\n  ".join(journal))
    finally:
        for pid in manifest["pids"]:
            try:
                os.killpg(pid, signal.SIGKILL)
            except OSError:
                pass
    for p in problems:
        print("FAIL: " + p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
