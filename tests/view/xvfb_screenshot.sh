#!/usr/bin/env bash
# Starts the real program on a virtual X display with the simulator on a pseudo-terminal,
# chooses nothing, and keeps a screenshot of the whole screen for a person to look at.
# Usage: xvfb_screenshot.sh PROGRAM SIMULATOR OUTPUT.png
set -euo pipefail
program=$1 sim=$2 out=$3
work=$(mktemp -d)
export RAVLO_PORTS_DIR=$work/ports
mkdir -p "$RAVLO_PORTS_DIR" "$(dirname "$out")"
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

"$sim" --quiet --motor 5:1@30 --limits 5:1=25,60 >"$work/sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^port ' "$work/sim.log" && break; sleep 0.05; done

# Xvfb picks a free display number itself and reports it; -noreset keeps it from resetting
# (and refusing connections for a moment) when its last client leaves.
Xvfb -displayfd 3 -noreset -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 200); do [ -s "$work/display" ] && break; sleep 0.05; done
display=:$(head -1 "$work/display")

DISPLAY=$display QT_QPA_PLATFORM=xcb "$program" &
pids+=($!)
sleep 3
DISPLAY=$display import -window root "$out"
test -s "$out"
echo "screenshot: $out"
