#!/usr/bin/env bash
# The main job as far as it exists: build, then start the engine, report what it has, stop it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DIMGF_SANITIZE=ON >/dev/null
cmake --build build --parallel "$(nproc)" --target imgforge-info
build/bin/imgforge-info "$@"
