#!/usr/bin/env bash
# The main job against img2pdf on the sample scans, in one run: pages per second and PDF
# bytes of each, page by page, and their ratios against the goals (speed at least
# img2pdf's on the bilevel and JPEG pages, bytes at most 1.02 x img2pdf's).
#   bash bench/tools/scan2pdf_bench.sh [CORPUS_DIR] [ROUNDS]
# Uses the Release build of scripts/run.sh (build-release/bin/scan2pdf).
set -euo pipefail
cd "$(dirname "$0")/../.."
root="$(pwd)"
corpus="${1:-$root/../shared/corpus}"
[ -d "$corpus" ] || corpus="/work/shared/corpus"
rounds="${2:-5}"
if ! log="$(ninja -C build-release scan2pdf 2>&1)"; then echo "$log" >&2; exit 1; fi
command -v img2pdf >/dev/null || { echo "img2pdf is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Seconds of the best of `rounds` runs of a command (the least disturbed by the machine).
best() {
  local best_s="" s
  for _ in $(seq "$rounds"); do
    s=$( { TIMEFORMAT=%R; time "$@" >/dev/null 2>&1; } 2>&1 )
    if [ -z "$best_s" ] || awk "BEGIN{exit !($s < $best_s)}"; then best_s="$s"; fi
  done
  echo "$best_s"
}

printf "%-18s %10s %10s %10s %10s %7s %7s\n" page ours_s img2pdf_s ours_B img2pdf_B speed bytes
total_ours=0; total_theirs=0; fail=0
for scan in "$corpus"/*.tif "$corpus"/*.jpg; do
  [ -f "$scan" ] || continue
  name="$(basename "$scan")"
  ours_s=$(best build-release/bin/scan2pdf -q "$scan" "$work/ours.pdf")
  theirs_s=$(best img2pdf "$scan" -o "$work/theirs.pdf")
  ours_b=$(stat -c %s "$work/ours.pdf"); theirs_b=$(stat -c %s "$work/theirs.pdf")
  # speed: img2pdf's seconds over ours (1.0 or more meets the goal); bytes: ours over theirs
  speed=$(awk "BEGIN{printf \"%.2f\", ($theirs_s > 0 ? $theirs_s : 0.01) / ($ours_s > 0 ? $ours_s : 0.01)}")
  bytes=$(awk "BEGIN{printf \"%.3f\", $ours_b / $theirs_b}")
  awk "BEGIN{exit !($speed >= 1.0 && $bytes <= 1.02)}" || fail=1
  printf "%-18s %10s %10s %10s %10s %7s %7s\n" "$name" "$ours_s" "$theirs_s" "$ours_b" "$theirs_b" "$speed" "$bytes"
  total_ours=$((total_ours + ours_b)); total_theirs=$((total_theirs + theirs_b))
done
echo "bytes over the corpus: $(awk "BEGIN{printf \"%.3f\", $total_ours / $total_theirs}") x img2pdf's"
if [ "$fail" -eq 0 ]; then echo "goals met"; else echo "goals not met on every page"; fi
