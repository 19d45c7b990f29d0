#!/usr/bin/env bash
# The main job: build, then turn a scan into a PDF and report pages, bytes, seconds and
# the PDF's path.
#   bash scripts/run.sh                      the sample scan data/samples/feyn.tif to build-release/out/feyn.pdf
#   bash scripts/run.sh [-q] [--jbig2 | --jbig2-lossy] SCAN OUT.pdf
#                                            any scan the readers take (TIFF, JPEG, PNG, PDF, internal files ...)
# The main job has a Release tree of its own (build-release/); the tests keep their
# sanitizer build in build/. A second call installs nothing, configures nothing and
# rebuilds nothing that has not changed, so it reaches the first page at once.
set -euo pipefail
here="$(pwd)"
cd "$(dirname "$0")/.."
root="$(pwd)"
opts=()
while [ $# -ge 1 ] && case "$1" in -q|--jbig2|--jbig2-lossy) true ;; *) false ;; esac; do
  opts+=("$1"); shift
done
if [ $# -ne 0 ] && [ $# -ne 2 ]; then
  echo "usage: bash scripts/run.sh [-q] [--jbig2 | --jbig2-lossy] [SCAN OUT.pdf]" >&2
  exit 2
fi
# The package check costs a dpkg query per package: made once, again only when the
# list of packages changes.
stamp="build-release/.deps-installed"
if [ ! -f "$stamp" ] || [ scripts/install-deps.sh -nt "$stamp" ]; then
  bash scripts/install-deps.sh
  mkdir -p build-release
  touch "$stamp"
fi
# Configured once; ninja reconfigures by itself when a CMake file changes.
if [ ! -f build-release/build.ninja ]; then
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
# Quiet when there is nothing to do; the compiler's messages when there is a failure.
if ! log="$(ninja -C build-release scan2pdf 2>&1)"; then
  echo "$log" >&2
  exit 1
fi
if [ $# -eq 2 ]; then
  # Paths given by the user are taken from where the script was started.
  case "$1" in /*) scan="$1" ;; *) scan="$here/$1" ;; esac
  case "$2" in /*) out="$2" ;; *) out="$here/$2" ;; esac
else
  scan="$root/data/samples/feyn.tif"
  out="$root/build-release/out/feyn.pdf"
  mkdir -p "$(dirname "$out")"
fi
exec build-release/bin/scan2pdf "${opts[@]}" "$scan" "$out"
