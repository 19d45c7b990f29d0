#!/usr/bin/env bash
# Installs what is needed, configures the sanitizer build in build/, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DIMGF_SANITIZE=ON -DIMGF_TEST_SHARDS=8 >/dev/null
cmake --build build --parallel "$(nproc)"
cd build
ctest --output-on-failure --parallel "$(nproc)" --timeout 300
