#!/usr/bin/env bash
# The main job: build, then turn a scan into a PDF and report pages, bytes, seconds and
# the PDF's path.
#   bash scripts/run.sh                 the sample scan data/samples/feyn.tif to build/out/feyn.pdf
#   bash scripts/run.sh SCAN OUT.pdf    any scan the readers take (TIFF, JPEG, internal files ...)
set -euo pipefail
here="$(pwd)"
cd "$(dirname "$0")/.."
root="$(pwd)"
if [ $# -ne 0 ] && [ $# -ne 2 ]; then
  echo "usage: bash scripts/run.sh [SCAN OUT.pdf]" >&2
  exit 2
fi
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DIMGF_SANITIZE=ON >/dev/null
cmake --build build --parallel "$(nproc)" --target scan2pdf
if [ $# -eq 2 ]; then
  # Paths given by the user are taken from where the script was started.
  case "$1" in /*) scan="$1" ;; *) scan="$here/$1" ;; esac
  case "$2" in /*) out="$2" ;; *) out="$here/$2" ;; esac
else
  scan="$root/data/samples/feyn.tif"
  out="$root/build/out/feyn.pdf"
fi
mkdir -p "$(dirname "$out")"
build/bin/scan2pdf "$scan" "$out"
