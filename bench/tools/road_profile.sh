#!/usr/bin/env bash
# The main job's road (readimage into writepdf -ccitt 4, in-process) against its floor,
# libtiff's decode of the page and our G4 code of the same pixels, in one run: the CPU
# medians of 5 and their ratio per page (goal: at most 1.3); then a `perf record` of the
# road on each page and the share of its samples spent in locks, condition waits, polling
# and clock reads (goal: under 10 %), with the symbols that make it up.
#   bash bench/tools/road_profile.sh [BUILD_DIR] [CPU]
# BUILD_DIR is a Release tree configured with -DIMGF_BENCH=ON (default build-rel); the runs
# are pinned to CPU (default 2). Needs perf (linux-perf).
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build-rel}"
cpu="${2:-2}"
if ! log="$(cmake --build "$build" --target bench_writepdf_bench --parallel 3 2>&1)"; then echo "$log" >&2; exit 1; fi
command -v perf >/dev/null || { echo "perf is missing (scripts/install-deps.sh installs linux-perf)" >&2; exit 1; }
bench="$build/bin/bench_writepdf_bench"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
pages=(a4_text_300dpi feyn pageseg1 scots_frag)

echo "load: $(uptime | sed 's/.*load average: //')"
filter="^(ours|floor_of)/($(IFS='|'; echo "${pages[*]}"))\$"
taskset -c "$cpu" "$bench" --benchmark_filter="$filter" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true 2>/dev/null >"$work/runs.txt"
# "name_median  real ms  cpu ms  iterations ...": the medians' CPU by case and page
cpu_of() { awk -v n="$1/$2_median" '$1 == n {print $4}' "$work/runs.txt"; }
fail=0
printf "%-16s %10s %10s %7s\n" page road_ms floor_ms ratio
for p in "${pages[@]}"; do
  road=$(cpu_of ours "$p"); floor=$(cpu_of floor_of "$p")
  [ -n "$road" ] && [ -n "$floor" ] || { echo "$p: no figures" >&2; fail=1; continue; }
  ratio=$(awk "BEGIN{printf \"%.2f\", $road / $floor}")
  awk "BEGIN{exit !($ratio <= 1.3)}" || fail=1
  printf "%-16s %10.2f %10.2f %7s\n" "$p" "$road" "$floor" "$ratio"
done

# Locks, waits, polling and clocks: the symbols whose names say so, in any library.
overhead='mutex|lll_lock|lll_unlock|futex|pthread_cond|cond_wait|condition_variable|CriticalSection|spin|clock_gettime|vdso|QEngGetClockTick|perf_now|steady_clock|system_clock|poll|sched_yield|nanosleep|usleep'
echo
printf "%-16s %9s  %s\n" page overhead "largest overhead symbols"
for p in "${pages[@]}"; do
  taskset -c "$cpu" perf record -q -o "$work/$p.data" "$bench" --benchmark_filter="^ours/$p\$" \
    --benchmark_min_time=2 >/dev/null 2>&1
  perf report -q -i "$work/$p.data" --no-children --sort symbol --stdio 2>/dev/null |
    awk '$1 ~ /%$/ {pct = $1; sub(/%/, "", pct); $1 = ""; $2 = ""; print pct "\t" $0}' >"$work/$p.txt"
  share=$(grep -E "$overhead" "$work/$p.txt" | awk -F'\t' '{s += $1} END {printf "%.2f", s}')
  top=$(grep -E "$overhead" "$work/$p.txt" | head -3 | awk -F'\t' '{gsub(/^ +/, "", $2); printf "%s%% %s; ", $1, $2}')
  awk "BEGIN{exit !($share < 10)}" || fail=1
  printf "%-16s %8s%%  %s\n" "$p" "$share" "$top"
done
if [ "$fail" -eq 0 ]; then echo "goals met"; else echo "goals not met on every page"; fi
