#!/usr/bin/env bash
# Builds the graph tests with ThreadSanitizer in build-tsan and runs them repeatedly, then
# rotatebase's two instances spilling at once on two threads; any report ends the run with
# a non-zero status. Not part of CI (which runs ASan/UBSan).
#   TSAN_REPEAT   runs of the test selection (default 20)
#   TSAN_FILTER   GoogleTest filter (default: every test of the graph test program)
#   TSAN_TARGET   the test program (default imgforge_flow_test); when given, only it runs
# The operations that run graphs inside themselves are checked with their own programs, e.g.
#   TSAN_TARGET=imgforge_toolkit_analysis_test TSAN_FILTER='HlcInfo.*:-HlcInfo.AllocationFailures' \
#   TSAN_REPEAT=3 scripts/tsan.sh
# and the utility library's named locks and mutexes with
#   TSAN_TARGET=scanpurge_utilities_test TSAN_FILTER='CriticalResource.*:Mutexes.*' scripts/tsan.sh
# and the observer manager's shared sends against registrations with
#   TSAN_TARGET=scanpurge_observermanager_test TSAN_FILTER='ObserverManager.SharedSends*' scripts/tsan.sh
set -euo pipefail
cd "$(dirname "$0")/.."
repeat="${TSAN_REPEAT:-20}"
filter="${TSAN_FILTER:-*}"
target="${TSAN_TARGET:-imgforge_flow_test}"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DIMGF_TSAN=ON -DIMGF_SANITIZE=OFF >/dev/null
targets=("$target")
[ -z "${TSAN_TARGET:-}" ] && targets+=(imgforge_ops_geometry_test)
cmake --build build-tsan --target "${targets[@]}"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
# The runtime cannot map its shadow memory under the kernel's full address randomisation;
# run without it where setarch allows.
run=()
if command -v setarch >/dev/null && setarch "$(uname -m)" -R true 2>/dev/null; then
  run=(setarch "$(uname -m)" -R)
fi
"${run[@]}" "build-tsan/bin/$target" --gtest_repeat="$repeat" --gtest_filter="$filter" \
  --gtest_brief=1
if [ -z "${TSAN_TARGET:-}" ]; then
  # The test the suite runs in a child with its own temporary folder.
  scratch="$(mktemp -d)"
  trap 'rm -rf "$scratch"' EXIT
  ROTATEBASE_CHILD=1 QENG_TEMP="$scratch" "${run[@]}" build-tsan/bin/imgforge_ops_geometry_test \
    --gtest_repeat="$repeat" --gtest_filter='RotateBaseChild.TwoInstancesSpillAtOnce' --gtest_brief=1
fi
