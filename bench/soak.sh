#!/usr/bin/env bash
# The soak: random user actions against the simulator for a given time (default one hour),
# checking every frame on the line and that resident memory grows by less than 1 MiB (the
# memory check is left out in a sanitizer build, whose leak check takes its place).
# Usage: bench/soak.sh [seconds, default 3600] [build dir, default build-rel-soak]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-3600}
dir=${2:-build-rel-soak}
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$dir" -j "$(nproc)" --target ravlo_soak_test >/dev/null
mkdir -p "$dir/soak"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
RAVLO_SOAK_SECONDS="$seconds" "$dir/tests/reliability/ravlo_soak_test" --gtest_brief=1 \
  | tee "$dir/soak/log" | grep -E '^soak:|Failure|FAILED|Expected|Which is|actual|PASSED' || true
grep -q '^\[  PASSED  \] 1 test' "$dir/soak/log"
