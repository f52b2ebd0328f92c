#!/usr/bin/env bash
# Resident memory of ravlo bridge over a run with a command every 200 ms (default ten
# minutes); not part of bench/run or CI. Prints "mqtt_bridge_rss_growth_kb ...".
# Usage: bench/bridge-rss.sh [SECONDS] [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
dir=${2:-build-bench}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRAVLO_WITH_TESTS=OFF -DRAVLO_WITH_BENCH=ON >/dev/null
cmake --build "$dir" -j "$(nproc)" --target ravlo-bench-bridge ravlo >&2
mosquitto=$(command -v mosquitto || echo /usr/sbin/mosquitto)
"$dir/bench/ravlo-bench-bridge" rss "$PWD/$dir/cli/ravlo" "$mosquitto" "$seconds" 2>/dev/null
