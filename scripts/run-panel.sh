#!/usr/bin/env bash
# Installs what the panel's build needs (not the test tools; Xvfb only where there is no
# display), builds the panel and the transmitter simulator in build-panel (nothing else, so
# that a first look is quick), starts the simulator with a paired motor (receiver 5,
# channel 1, limit points stored) and opens the panel against it.
#   With a display: the simulator's live view runs in this terminal and the panel opens
#   beside it; 'q' or Ctrl-C in the terminal ends both.
#   Without one: the panel runs under Xvfb for a few seconds and a screenshot is saved.
# Options after the script's name go to the simulator (ravlo-sim --help lists them).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --panel
cmake -S . -B build-panel -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVLO_WITH_TESTS=OFF \
  >/dev/null
cmake --build build-panel -j "$(nproc)" --target Ravlo_Motor_Control ravlo-sim

export RAVLO_PORTS_DIR=${RAVLO_PORTS_DIR:-${XDG_RUNTIME_DIR:-/tmp}/ravlo-ports-demo}
mkdir -p "$RAVLO_PORTS_DIR"
sim=(build-panel/sim/ravlo-sim --motor 5:1@30 --limits 5:1=25,60 "$@")
. scripts/lib/children.sh
cleanup() {
  stop_children
}
trap cleanup EXIT

if [ -n "${DISPLAY:-}" ]; then
  echo "In the panel: CommPort Select -> the simulator's port (top line of its view),"
  echo "ID Select -> 5, then Up / Down / the slider. 'q' here ends both."
  echo "The panel's own messages (why a port did not open) go to build-panel/panel.log."
  sleep 2
  # The panel reads the port list when its window opens: it starts once the simulator's
  # entry is in the port table.
  marker=$(mktemp)
  (
    for _ in $(seq 100); do
      if [ -n "$(find "$RAVLO_PORTS_DIR" -maxdepth 1 -name 'COM*' -newer "$marker" 2>/dev/null)" ]
      then break; fi
      sleep 0.1
    done
    rm -f "$marker"
    exec build-panel/app/Ravlo_Motor_Control >build-panel/panel.log 2>&1
  ) &
  pids+=($!)
  "${sim[@]}" || true
  exit 0
fi

# No display: the simulator logs quietly, the panel runs on a virtual display and a screenshot
# is kept.
log=build-panel/ravlo-sim.log
"${sim[@]}" --quiet >"$log" 2>&1 &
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
. scripts/lib/xvfb.sh
xvfb_start || { echo "Xvfb did not come up"; exit 1; }
build-panel/app/Ravlo_Motor_Control &
pids+=($!)
sleep 4
mkdir -p build-panel/screenshots
import -window root build-panel/screenshots/panel.png
echo "No display here: the panel ran under Xvfb; screenshot saved to build-panel/screenshots/panel.png"
