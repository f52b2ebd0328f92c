#!/usr/bin/env bash
# The figures of ravlo bridge's page (bench/run calls it with its build folder): a POST of a
# command to the first frame's last byte on the line (p50, p99 over COUNT commands), a reply on
# the line to its event at an /api/events client (p99), and 50 /api/events clients with a
# motor moving (the daemon's CPU and the growth of its resident memory over SECONDS). The page
# alone, no broker; the line's far end is played on a pseudo-terminal. Prints
# "name value unit  goal  met|not met".
# Usage: bench/web.sh BUILD_DIR [COUNT] [SECONDS]   (defaults 200 and 60)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
count=${2:-200}
seconds=${3:-60}
bin=$dir/bench/ravlo-bench-bridge
ravlo=$PWD/$dir/cli/ravlo
"$bin" web-wire "$ravlo" "$count" 2>/dev/null
"$bin" web-lag "$ravlo" 30 2>/dev/null
"$bin" web-clients "$ravlo" "$seconds" 2>/dev/null
