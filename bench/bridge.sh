#!/usr/bin/env bash
# The figures of ravlo bridge (bench/run calls it with its build folder): command to wire
# (p50, p99 over COUNT commands), reply to position message (p99), the refresh periods with 32
# motors, and the idle CPU with 8 motors on the simulator. Each against a mosquitto broker of
# the benchmark's own on a loopback port; prints "name value unit  goal  met|not met".
# With RAVLO_BENCH_BASELINE_RAVLO (a ravlo built before a change) the idle CPU is measured for
# both in the same run, and the goal is at most half the baseline's.
# Usage: bench/bridge.sh BUILD_DIR [COUNT] [SECONDS]   (defaults 200 and 60)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
count=${2:-200}
seconds=${3:-60}
mosquitto=$(command -v mosquitto || echo /usr/sbin/mosquitto)
bin=$dir/bench/ravlo-bench-bridge
ravlo=$PWD/$dir/cli/ravlo
"$bin" wire "$ravlo" "$mosquitto" "$count" 2>/dev/null
"$bin" lag "$ravlo" "$mosquitto" 30 2>/dev/null
"$bin" refresh "$ravlo" "$mosquitto" 15 2>/dev/null
"$bin" idle "$ravlo" "$mosquitto" "$PWD/$dir/sim/ravlo-sim" "$seconds" \
  ${RAVLO_BENCH_BASELINE_RAVLO:+"$RAVLO_BENCH_BASELINE_RAVLO"} 2>/dev/null
