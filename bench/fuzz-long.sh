#!/usr/bin/env bash
# The long fuzz runs: each target for 10 minutes (or the seconds given), on both cores
# unless told otherwise, from its committed corpus. Prints one result line per target, the
# lines README quotes. Fails on any crash, leak or sanitizer report.
# Usage: bench/fuzz-long.sh [seconds per target, default 600] [jobs, default nproc] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
jobs=${2:-$(nproc)}
shift $(($# < 2 ? $# : 2))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(reply_path sim_decoder receiver_id bridge_config mqtt_payload
  web_request control_line port_url monitor_line)
dir=build-fuzz
cmake -S fuzz -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j "$(nproc)" >/dev/null
status=0
for target in "${targets[@]}"; do
  work="$dir/long/$target"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  (cd "$work" && "$OLDPWD/$dir/fuzz_$target" -max_total_time="$seconds" -max_len=4096 \
      -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -jobs="$jobs" -workers="$jobs" \
      -artifact_prefix=artifacts/ corpus "$OLDPWD/fuzz/corpus/$target" >log 2>&1) || status=1
  # With -jobs every worker writes fuzz-N.log; add their runs up.
  runs=$(cat "$work"/fuzz-*.log "$work/log" 2>/dev/null |
         sed -n 's/^stat::number_of_executed_units: *//p' | awk '{s += $1} END {print s + 0}')
  crashes=$(find "$work/artifacts" -type f | wc -l)
  cover=$(cat "$work"/fuzz-*.log "$work/log" 2>/dev/null | grep -o 'cov: [0-9]*' | tail -1)
  printf 'fuzz-long %-12s %5d s x %d jobs  %10d runs  %s  corpus %d  findings %d\n' \
    "$target" "$seconds" "$jobs" "$runs" "${cover:-cov: ?}" \
    "$(find "$work/corpus" -type f | wc -l)" "$crashes"
  [ "$crashes" -eq 0 ] || status=1
done
exit $status
