#!/usr/bin/env python3
"""Independent NumPy judge of the engine's colour code, for the colour tests.

Usage: colour_judge.py KIND FILE.json

The test writes what the engine computed (with its inputs) to FILE.json; the judge works
the same values out from the rules typed in here and exits 1, printing every disagreement,
unless they agree. KIND names the family: matrix, lookup, science, datamap.
"""
import json
import sys

import numpy as np

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def close(a, b, tol, what):
    a = np.asarray(a, float)
    b = np.asarray(b, float)
    if a.shape != b.shape:
        failures.append(f"{what}: shape {a.shape} != {b.shape}")
        return
    err = np.max(np.abs(a - b)) if a.size else 0.0
    if not err <= tol:
        failures.append(f"{what}: max error {err:.3g} > {tol:.3g}\n ours {a}\n model {b}")


# ---- matrices -------------------------------------------------------------------------

def lu_model(a):
    """Crout LU with implicit partial pivoting; the last of equal candidates wins."""
    a = a.copy()
    n = len(a)
    scale = 1.0 / np.max(np.abs(a), axis=1)
    perm = []
    for j in range(n):
        for i in range(j):
            a[i, j] -= a[i, :i] @ a[:i, j]
        big, imax = 0.0, j
        for i in range(j, n):
            a[i, j] -= a[i, :j] @ a[:j, j]
            if scale[i] * abs(a[i, j]) >= big:
                big, imax = scale[i] * abs(a[i, j]), i
        if imax != j:
            a[[imax, j]] = a[[j, imax]]
            scale[imax] = scale[j]
        perm.append(imax)
        if j != n - 1:
            a[j + 1:, j] /= a[j, j]
    return a, perm


def judge_matrix(d):
    for c in d["cases"]:
        a = np.array(c["a"], float)
        b = np.array(c["b"], float)
        n = c["n"]
        close(c["ab"], a @ b, 1e-12 * n, f"{n}x{n} product")
        close(c["inv"], np.linalg.inv(a), 1e-12, f"{n}x{n} inverse")
        det = np.linalg.det(a)
        close(c["det"], det, 1e-12 * max(1.0, abs(det)), f"{n}x{n} determinant")
        lu = np.array(c["lu"])
        perm = c["perm"]
        model_lu, model_perm = lu_model(a)
        check(perm == model_perm, f"{n}x{n} pivots {perm} != model {model_perm}")
        close(lu, model_lu, 1e-12, f"{n}x{n} LU against the model")
        L = np.tril(lu, -1) + np.eye(n)
        U = np.triu(lu)
        pa = a.copy()
        for j, p in enumerate(perm):
            pa[[j, p]] = pa[[p, j]]
        close(L @ U, pa, 1e-12, f"{n}x{n} P A = L U")


def judge_lookup(d):
    for c in d["cases"]:
        m = np.array(c["coef"], float).reshape(c["rows"], c["columns"])
        x = np.array(c["in"], float).reshape(c["columns"], c["pixels"])
        ours = np.array(c["out"], float).reshape(c["rows"], c["pixels"])
        y = m @ x
        what = f"lookup {c['rows']}x{c['columns']} at {c['width']} bits"
        if c["width"] == 32:
            close(ours, y, 1e-3 * max(1.0, np.max(np.abs(y))), what)
        else:
            top = 255 if c["width"] == 8 else 65535
            model = np.where(y > top, top, np.where(y < 0, 0, np.floor(y + 0.5)))
            close(ours, model, 0, what)


if __name__ == "__main__":
    kind, path = sys.argv[1], sys.argv[2]
    with open(path) as f:
        data = json.load(f)
    globals()["judge_" + kind](data)
    for f in failures:
        print(f)
    sys.exit(1 if failures else 0)
