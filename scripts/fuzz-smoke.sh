#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UBSan) and runs each for a short
# time, starting from its committed corpus. Fails on any crash, leak or sanitizer report.
# Usage: scripts/fuzz-smoke.sh [seconds per target, default 30] [build dir, default build-fuzz]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
dir=${2:-build-fuzz}
cmake -S fuzz -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$(nproc)"
status=0
for target in reply_path sim_decoder receiver_id bridge_config mqtt_payload web_request \
    control_line port_url monitor_line; do
  work="$dir/run/$target"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  # New inputs go to a scratch corpus; the committed one is only read.
  if ! "$dir/fuzz_$target" -max_total_time="$seconds" -max_len=4096 -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
      "$work/corpus" "fuzz/corpus/$target" >"$work/log" 2>&1; then
    echo "fuzz $target: FAILED (log $work/log)"
    tail -40 "$work/log"
    status=1
    continue
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
  echo "fuzz $target: ${seconds} s, ${runs:-?} runs, no finding"
done
exit $status
