#!/usr/bin/env bash
# Installs what the project needs, builds, starts the transmitter simulator with a paired
# motor (receiver 5, channel 1, limit points stored) and opens the panel against it.
# Without a display the panel runs under Xvfb for a few seconds and a screenshot is saved.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build

export RAVLO_PORTS_DIR=${RAVLO_PORTS_DIR:-${XDG_RUNTIME_DIR:-/tmp}/ravlo-ports-demo}
mkdir -p "$RAVLO_PORTS_DIR"
log=build/ravlo-sim.log
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
}
trap cleanup EXIT

build/sim/ravlo-sim --quiet --motor 5:1@30 --limits 5:1=25,60 "$@" >"$log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do
  grep -q '^port ' "$log" 2>/dev/null && break
  sleep 0.1
done
port=$(awk '/^port /{print $2; exit}' "$log")
if [ -z "$port" ]; then
  echo "The simulator did not start:"; cat "$log"; exit 1
fi
echo "Simulator running on $port (receiver 5, channel 1; limit points 1 and 2 stored)."
echo "In the panel: CommPort Select -> $port, ID Select -> 5, then Up / Down / the slider."

if [ -n "${DISPLAY:-}" ]; then
  build/app/Ravlo_Motor_Control
  exit 0
fi

# No display: run the panel under a virtual one and keep a screenshot.
# Xvfb picks a free display number itself and reports it.
Xvfb -displayfd 3 -noreset -screen 0 1024x768x24 -nolisten tcp 3>build/xvfb-display >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 200); do [ -s build/xvfb-display ] && break; sleep 0.05; done
display=:$(head -1 build/xvfb-display)
DISPLAY=$display build/app/Ravlo_Motor_Control &
pids+=($!)
sleep 4
mkdir -p build/screenshots
DISPLAY=$display import -window root build/screenshots/panel.png
echo "No display here: the panel ran under Xvfb; screenshot saved to build/screenshots/panel.png"
