#!/bin/sh
# Installs what is missing, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
build=${WQSDV_TEST_BUILD:-$top/build-test}
"$top/scripts/build.sh" "$build" -DCMAKE_BUILD_TYPE=Debug -DWQSDV_SANITIZE=ON -DWQSDV_BENCH=ON
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
# Every test runs once: a failure fails the run.
ctest --output-on-failure -j "$(nproc)"
