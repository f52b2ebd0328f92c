#!/usr/bin/env bash
# The real program on a virtual X display with two simulators, one on a pseudo-terminal (COM5)
# and one listening on a loopback TCP port (COM7, a tcp:// link): opens the port list with
# real X input and keeps a screenshot of it for a person to look at.
# Usage: xvfb_network_ports.sh PROGRAM SIMULATOR OUTPUT.png
set -euo pipefail
. "$(dirname "$0")/../support/screenshot_session.sh"

"$sim" --quiet --motor 5:1@30 --name COM5 >"$work/sim5.log" 2>&1 &
pids+=($!)
"$sim" --quiet --motor 5:1@30 --name COM7 --listen 127.0.0.1:0 >"$work/sim7.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  grep -q '^port ' "$work/sim5.log" && grep -q '^port tcp://' "$work/sim7.log" && break
  sleep 0.05
done
ls -l "$RAVLO_PORTS_DIR"

xvfb_start || { echo "no virtual display came up"; exit 1; }

QT_QPA_PLATFORM=xcb "$program" &
program_pid=$!
pids+=($program_pid)
window=
for _ in $(seq 200); do
  window=$(xdotool search --all --onlyvisible --pid "$program_pid" --name '^Ravlo' 2>/dev/null | head -1) || true
  [ -n "$window" ] && break
  sleep 0.05
done
[ -n "$window" ] || { echo "the window did not show"; exit 1; }
sleep 1
read -r x y < <(xdotool getwindowgeometry --shell "$window" | awk -F= '/^X=/{x=$2} /^Y=/{y=$2} END{print x, y}')
# Across the frame around the port list (which enables it), then a click on the list.
xdotool mousemove $((x + 400)) $((y + 100)); sleep 0.2
xdotool mousemove $((x + 487)) $((y + 100)); sleep 0.2
xdotool click 1; sleep 1
shot
