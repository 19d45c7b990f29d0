#!/usr/bin/env bash
# The main job against img2pdf on the sample scans, in one run: pages per second and PDF
# bytes of each, page by page, and their ratios against the goals (speed at least
# img2pdf's on the bilevel and JPEG pages, bytes at most 1.02 x img2pdf's); then the
# bilevel scans with --jbig2 (at most 0.8 x img2pdf's bytes over them all, never above
# 1.0 x on a page) and --jbig2-lossy (at most 0.5 x over them all).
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

echo
printf "%-18s %10s %10s %10s %8s %8s\n" "bilevel page" img2pdf_B jbig2_B lossy_B jbig2 lossy
j_theirs=0; j_lossless=0; j_lossy=0
for scan in "$corpus"/*.tif; do
  [ -f "$scan" ] || continue
  name="$(basename "$scan")"
  img2pdf "$scan" -o "$work/theirs.pdf"
  build-release/bin/scan2pdf -q --jbig2 "$scan" "$work/lossless.pdf" >/dev/null
  build-release/bin/scan2pdf -q --jbig2-lossy "$scan" "$work/lossy.pdf" >/dev/null
  theirs_b=$(stat -c %s "$work/theirs.pdf")
  lossless_b=$(stat -c %s "$work/lossless.pdf"); lossy_b=$(stat -c %s "$work/lossy.pdf")
  lossless=$(awk "BEGIN{printf \"%.3f\", $lossless_b / $theirs_b}")
  lossy=$(awk "BEGIN{printf \"%.3f\", $lossy_b / $theirs_b}")
  awk "BEGIN{exit !($lossless <= 1.0)}" || fail=1
  printf "%-18s %10s %10s %10s %8s %8s\n" "$name" "$theirs_b" "$lossless_b" "$lossy_b" "$lossless" "$lossy"
  j_theirs=$((j_theirs + theirs_b)); j_lossless=$((j_lossless + lossless_b)); j_lossy=$((j_lossy + lossy_b))
done
if [ "$j_theirs" -gt 0 ]; then
  lossless=$(awk "BEGIN{printf \"%.3f\", $j_lossless / $j_theirs}")
  lossy=$(awk "BEGIN{printf \"%.3f\", $j_lossy / $j_theirs}")
  echo "bilevel bytes over the corpus: --jbig2 $lossless x img2pdf's (goal 0.8), --jbig2-lossy $lossy x (goal 0.5)"
  awk "BEGIN{exit !($lossless <= 0.8 && $lossy <= 0.5)}" || fail=1
fi
if [ "$fail" -eq 0 ]; then echo "goals met"; else echo "goals not met on every page"; fi
