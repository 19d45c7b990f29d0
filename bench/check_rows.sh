#!/usr/bin/env bash
# Builds every benchmark program of the Release tree and checks each one's rows with
# --check (every row names benchmarks the program has, every benchmark stands in a row;
# nothing is timed). Run by hand, not by ctest. Prints a line a program that fails, and
# exits 1 when one does (2 when the tree cannot be configured).
#   bench/check_rows.sh [BUILD_DIR]   (default build-rel, configured here when it is not)
# CHECK_JOBS sets ninja's jobs (default 4); CHECK_SECONDS bounds one program's check, whose
# set-up (pages made, outputs checked) runs before its rows are read (default 300).
set -uo pipefail
cd "$(dirname "$0")/.."
tree=${1:-build-rel}
jobs=${CHECK_JOBS:-4}
seconds=${CHECK_SECONDS:-300}

if [ ! -f "$tree/build.ninja" ] &&
  ! cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DIMGF_BENCH=ON >"$tree.configure.log" 2>&1; then
  cat "$tree.configure.log" >&2
  exit 2
fi

# The programs the benchmarks' folder builds by default (a peer missing leaves its program out).
mapfile -t programs < <(ninja -C "$tree" -t query bench/all | grep -o 'bin/bench_[A-Za-z0-9_]*_bench$' | sort -u)
if [ "${#programs[@]}" -eq 0 ]; then
  echo "check_rows: $tree builds no benchmark program (configured without -DIMGF_BENCH=ON?)" >&2
  exit 2
fi

# Build what builds (-k 0: on past a failure); a program whose build failed is reported
# below with the rest, even if an older binary of it is left.
ninja -C "$tree" -k 0 -j "$jobs" "${programs[@]}" >"$tree/check_rows.build.log" 2>&1

failed=()
for p in "${programs[@]}"; do
  name=${p#bin/}
  if [ ! -x "$tree/$p" ] || grep -q "^FAILED: .*\b${name}[/.]" "$tree/check_rows.build.log"; then
    echo "FAIL $name: does not build (see $tree/check_rows.build.log)"
    failed+=("$name")
    continue
  fi
  # A filter that keeps no benchmark: a program without the rows runner, which may not
  # know --check, runs nothing and says so, where the runner checks its rows and stops.
  out=$(timeout "$seconds" "$tree/$p" --check --benchmark_filter='^$' 2>&1 >/dev/null)
  status=$?
  if [ "$status" -eq 0 ] && printf '%s\n' "$out" | grep -q 'Failed to match any benchmarks'; then
    echo "FAIL $name: declares no rows (its main is not the rows runner's)"
    failed+=("$name")
  elif [ "$status" -ne 0 ]; then
    echo "FAIL $name (exit $status):"
    [ "$status" -eq 124 ] && echo "  no answer within $seconds s"
    printf '%s\n' "$out" | grep -v '^Info in ' | tail -n 20 | sed 's/^/  /'
    failed+=("$name")
  fi
done

echo "check_rows: ${#programs[@]} programs, ${#failed[@]} failed${failed:+: ${failed[*]}}"
[ "${#failed[@]}" -eq 0 ]
