#!/usr/bin/env bash
# Runs every fuzz target under libFuzzer for SECONDS each (default 300), as many at once as
# there are cores (FUZZ_JOBS), from its seeds in tests/fuzz/seeds/<name>. The corpus each
# target grows is kept out of the tree, in FUZZ_OUT (default build-fuzz/campaign), and is
# taken up again by the next run. Prints per target the executions, the coverage and every
# crash, leak, timeout or out-of-memory with its reproducer; a reproducer worth keeping
# goes into tests/fuzz/seeds/<name>/ as a regression seed. Exit status 1 when any target
# found something.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
shift || true
jobs=${FUZZ_JOBS:-$(nproc)}
tree=build-fuzz
# RelWithDebInfo by default; Release (FUZZ_BUILD_TYPE) keeps the tree small where disk is short.
build_type=${FUZZ_BUILD_TYPE:-RelWithDebInfo}
out=${FUZZ_OUT:-$tree/campaign}

if ! command -v clang++ >/dev/null; then
  echo "fuzz.sh: clang++ not found (scripts/install-deps.sh installs it)" >&2
  exit 2
fi
# The configure and build logs are kept, and shown when either fails.
mkdir -p "$tree"
if ! CC=clang CXX=clang++ cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" \
    -DIMGF_LIBFUZZER=ON >"$tree/configure.log" 2>&1; then
  cat "$tree/configure.log" >&2
  echo "fuzz.sh: configuring $tree failed (log: $tree/configure.log)" >&2
  exit 2
fi
if [ $# -gt 0 ]; then
  names=("$@")
else
  mapfile -t names < <(ls tests/fuzz/*_fuzz.cpp | sed 's|.*/||; s|_fuzz\.cpp$||')
fi
if ! cmake --build "$tree" --parallel "$jobs" $(printf -- '--target fuzz_%s ' "${names[@]}") \
    >"$tree/build.log" 2>&1; then
  # ninja prints each failed command with the compiler's or linker's words after it.
  grep -A40 '^FAILED: ' "$tree/build.log" >&2 || tail -n 60 "$tree/build.log" >&2
  echo "fuzz.sh: building the fuzz targets failed (log: $tree/build.log)" >&2
  exit 2
fi

run_one() {
  local name=$1 seconds=$2 tree=$3 out=$4
  local dir="$out/$name"
  mkdir -p "$dir/corpus" "$dir/found"
  # One process, no forking: leaks are checked, and a crash stops the target at once.
  "$tree/bin/fuzz_$name" "$dir/corpus" "tests/fuzz/seeds/$name" \
    -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/found/" >"$dir/log" 2>&1 || true
}
export -f run_one
printf '%s\n' "${names[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$tree" "$out"

status=0
printf '%-14s %12s %8s %8s  %s\n' target executions cov ft found
for name in "${names[@]}"; do
  dir="$out/$name"
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$dir/log" | grep -o '[0-9]*$' || true)
  cov=$(grep -o 'cov: [0-9]*' "$dir/log" | tail -1 | grep -o '[0-9]*' || true)
  ft=$(grep -o 'ft: [0-9]*' "$dir/log" | tail -1 | grep -o '[0-9]*' || true)
  found=$(ls "$dir/found" 2>/dev/null | tr '\n' ' ')
  printf '%-14s %12s %8s %8s  %s\n' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${found:-none}"
  if [ -z "$execs" ] && [ -z "$found" ]; then
    # No final statistics: the target ended before fuzzing (a start-up abort, a bad seed).
    status=1
    echo "    did not run to its end:"
    grep -m3 -E 'ERROR|SUMMARY|runtime error' "$dir/log" | sed 's/^/    /' || tail -n 3 "$dir/log" | sed 's/^/    /'
    echo "    log: $dir/log"
  elif [ -n "$found" ]; then
    status=1
    grep -m1 -E 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error' "$dir/log" | sed 's/^/    /' || true
    for f in "$dir"/found/*; do echo "    reproduce: $tree/bin/fuzz_$name $f"; done
  fi
done
exit $status
