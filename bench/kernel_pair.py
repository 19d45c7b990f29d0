#!/usr/bin/env python3
"""Times benchmark rows with the widest kernels this processor has and with AVX2 alone.

    kernel_pair.py BINARY FILTER [--runs N] [--goal G] [--cores LIST] [--portable] [-- OPTIONS]

Runs BINARY N times (at least 5) with each kernel set, the two alternated process by process
(the set is chosen once per process), each run taking the rows FILTER matches. Prints per row
the median time of each set, which kernels ran (from the benchmark's "kernels" context), the
ratio AVX2 / widest and whether it is within the goal (1.5 by default).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys


def run(binary, filt, env_kernels, cores, extra):
    env = dict(os.environ)
    env.pop("IMGF_SCALAR_KERNELS", None)
    env.pop("IMGF_AVX2_KERNELS", None)
    if env_kernels == "avx2":
        env["IMGF_AVX2_KERNELS"] = "1"
    elif env_kernels == "portable":
        env["IMGF_SCALAR_KERNELS"] = "1"
    cmd = [binary, "--benchmark_filter=" + filt, "--benchmark_format=json"] + extra
    if cores:
        cmd = ["taskset", "-c", cores] + cmd
    out = subprocess.run(cmd, env=env, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
    doc = json.loads(out)
    kernels = doc.get("context", {}).get("kernels", "?")
    rows = {}
    for b in doc["benchmarks"]:
        if b.get("error_occurred"):
            sys.exit("%s: %s" % (b["name"], b.get("error_message", "failed")))
        rows[b["name"]] = (b["real_time"], b["time_unit"])
    return kernels, rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binary")
    ap.add_argument("filter")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--goal", type=float, default=1.5)
    ap.add_argument("--cores", default="")
    ap.add_argument("--portable", action="store_true", help="also time the portable kernels, alternated with the others")
    a, rest = ap.parse_known_args()
    a.extra = [x for x in rest if x != "--"]  # passed on to the benchmark
    runs = max(5, a.runs)
    sets = ("", "avx2", "portable") if a.portable else ("", "avx2")
    times = {k: {} for k in sets}
    names, unit, ran = [], {}, {}
    for _ in range(runs):
        for k in sets:
            kernels, rows = run(a.binary, a.filter, k, a.cores, a.extra)
            ran[k] = kernels
            for n, (t, u) in rows.items():
                if n not in names:
                    names.append(n)
                unit[n] = u
                times[k].setdefault(n, []).append(t)
    print("%-50s %14s %14s %7s  %-14s %s" % ("row (medians of %d runs)" % runs, ran[""], ran["avx2"], "ratio", "goal",
                                             ran["portable"] if a.portable else ""))
    for n in names:
        w = statistics.median(times[""][n])
        v = statistics.median(times["avx2"][n])
        r = v / w if w > 0 else float("inf")
        line = "%-50s %12.3f%-2s %12.3f%-2s %7.2f  <= %.2f %-7s" % (n, w, unit[n], v, unit[n], r, a.goal,
                                                                    "met" if r <= a.goal else "NOT met")
        if a.portable:
            line += " %12.3f%-2s (%.2f)" % (statistics.median(times["portable"][n]), unit[n],
                                            statistics.median(times["portable"][n]) / w)
        print(line)


if __name__ == "__main__":
    main()
