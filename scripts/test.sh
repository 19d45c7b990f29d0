#!/usr/bin/env bash
# Installs what is needed, configures the sanitizer build in build/, builds it, checks the
# libraries and fuzz targets under clang, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DIMGF_SANITIZE=ON -DIMGF_TEST_SHARDS=8 >/dev/null
cmake --build build --parallel "$(nproc)"
# clang 14 reads the libraries and the fuzz targets too (syntax only, about 5 CPU minutes),
# so the libFuzzer tree, which only clang builds, stays buildable and clang's warnings stay out.
bash scripts/clang-check.sh --libraries
cd build
ctest --output-on-failure --parallel "$(nproc)" --timeout 300
