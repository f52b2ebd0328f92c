#!/usr/bin/env bash
# Starts the real program on a virtual X display with the simulator on a pseudo-terminal,
# chooses nothing, and keeps a screenshot of the whole screen for a person to look at.
# Usage: xvfb_screenshot.sh PROGRAM SIMULATOR OUTPUT.png
set -euo pipefail
. "$(dirname "$0")/../support/screenshot_session.sh"

"$sim" --quiet --motor 5:1@30 --limits 5:1=25,60 >"$work/sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^port ' "$work/sim.log" && break; sleep 0.05; done

xvfb_start || { echo "no virtual display came up"; exit 1; }
QT_QPA_PLATFORM=xcb "$program" &
pids+=($!)
sleep 3
shot
