#!/usr/bin/env bash
# ravlo bridge at the scale of a building (bench/run calls it with its build folder), each
# against a mosquitto broker of the benchmark's own on a loopback port, with ravlo-sim playing
# every receiver behind a pseudo-terminal of the benchmark's own that times the frames:
#   one daemon with 1,584 motors (99 receivers x 16 channels):
#     scale_discovery_*_s              every discovery config at a subscriber, from the start
#     scale_bridge_1584_rss_mb         resident memory once discovery is out
#     scale_ha_restart_*_s             homeassistant/status online to every config again
#     scale_command_to_position_ms_*   set_position to the motor's first new position (COMMANDS)
#     scale_bridge_1584_idle_cpu       nothing commanded, over IDLE_S
#     scale_refresh_standing_1584_ms   the longest gap between two status queries of a motor
#                                      over REFRESH_S (a round is 1,584 x 150 ms = 237.6 s; a
#                                      run shorter than a round projects it from its queries)
#   20 daemons with 80 motors each, 20 simulators, one broker:
#     fleet_20x80_command_to_wire_ms_* a command published to all 20 at once (ROUNDS times) to
#                                      its frame's last byte on each line; the CPU of the
#                                      broker and the daemons over the rounds
# Prints "name value unit  goal  met|not met" on stdout, progress on stderr. Ports and runtime
# files go to folders of the benchmark's own under /tmp, removed at the end. Takes about 9
# minutes; 'quick' about 2 (the refresh then projected from 20 s).
# Usage: bench/scale.sh BUILD_DIR [quick | REFRESH_S [IDLE_S [ROUNDS [COMMANDS]]]]
#        (defaults 250, 60, 200 and 20)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
if [ "${2:-}" = quick ]; then
  refresh=20 idle=20 rounds=40 commands=20
else
  refresh=${2:-250} idle=${3:-60} rounds=${4:-200} commands=${5:-20}
fi
case $dir in /*) ;; *) dir=$PWD/$dir ;; esac
bin=$dir/bench/ravlo-bench-scale
ravlo=$dir/cli/ravlo
sim=$dir/sim/ravlo-sim
mosquitto=$(command -v mosquitto || echo /usr/sbin/mosquitto)
for program in "$bin" "$ravlo" "$sim" "$mosquitto"; do
  [ -x "$program" ] || { echo "scale.sh: $program is not there" >&2; exit 1; }
done
echo "== 1,584 motors on one daemon (refresh over $refresh s, idle CPU over $idle s)" >&2
"$bin" big "$ravlo" "$mosquitto" "$sim" "$idle" "$refresh" "$commands"
echo "== 20 daemons with 80 motors each on one broker ($rounds rounds of commands)" >&2
"$bin" fleet "$ravlo" "$mosquitto" "$sim" 20 80 "$rounds"
