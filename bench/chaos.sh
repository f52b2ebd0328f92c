#!/usr/bin/env bash
# The chaos soak of ravlo bridge (not in CI; bench/run runs it with RAVLO_BENCH_CHAOS=1). For
# MINUTES the built daemon serves MQTT (a mosquitto of the soak's own on a free loopback port),
# its page and its control socket for the built ravlo-sim with 4 motors (receivers 5, 6, 7 and
# 12, the last one inverted), while
#   - the broker is SIGKILLed every 2 minutes and started again on the same port 5 s later;
#   - the simulator's line is unplugged every 3 minutes and plugged in again 10 s later;
#   - every 6 minutes one receiver falls silent for a minute (the simulator's 'silent ID:CH'),
#     each in turn;
#   - 50 /api/events clients stay open (reconnecting a second after a lost stream);
#   - one command a second comes from each of MQTT (.../set, .../set_position), the page
#     (POST /api/motors/<name>/command) and the socket ({"action":...,"motor":...}), in turn
#     over the motors, each motor's commands going open, close, stop, position.
# Each command's source, time and fate go to BUILD/chaos/commands.tsv. A command is matched to
# the frames the simulator logs for its motor: the latest command sent to that motor before the
# frame whose frame it is (consecutive commands of a motor never make the same frame, and a
# motor's next command comes 1.33 s later, after both 150 ms ticks of the one before), so every
# frame belongs to exactly one command or to none. Commands refused while the line is unplugged
# or lost while the bridge is off the broker are expected; they must carry a reason.
# Prints one line per figure, "name value unit  goal  met|not met":
#   chaos_accepted_commands_on_line_twice_pct  commands accepted with the line open that
#                               reached it exactly twice (those sent within 1 s of an unplug
#                               are counted apart: short of two, the daemon must name them)
#   chaos_refused_without_reason   refusals without a 503 "error", a socket error line or a
#                               logged drop, MQTT commands the daemon never mentions, and
#                               commands cut short by an unplug that the daemon does not name
#   chaos_unasked_frames        frames on the line no accepted command asked for (status
#                               queries apart)
#   chaos_availability_lag_ms_max  an unplug or replug to the retained adapter message and the
#                               page's event; a receiver's silence from the moment the daemon
#                               could know it (its third unanswered status query; its first
#                               answered one when it speaks again) to the motor's availability
#                               message and the page's event
#   chaos_silence_noticed_ms_max   a receiver falling silent or speaking again to that moment
#   chaos_rss_growth_kb, chaos_fd_growth   the daemon's resident memory and descriptors from
#                               minute 2 to the end
#   chaos_event_clients_alive   /api/events clients with a stream and fresh events at the end
# The details (lags per kind of change, what failed) go to stderr; the logs of the daemon, the
# simulator and the broker to BUILD/chaos/.
# RAVLO_CHAOS_SCALE=N makes the faults N times as frequent and their spans N times as short
# (never under 1 s for the broker, 2 s for the line): 'RAVLO_CHAOS_SCALE=5 bench/chaos.sh 6'
# packs the faults of the 30 minutes into 6. RAVLO_CHAOS_BUILD names the build folder
# (default build-bench, bench/run's).
# Usage: bench/chaos.sh [MINUTES]   (default 30)
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-30}
scale=${RAVLO_CHAOS_SCALE:-1}
dir=${RAVLO_CHAOS_BUILD:-build-bench}
mosquitto=$(command -v mosquitto || echo /usr/sbin/mosquitto)
[ -x "$mosquitto" ] || { echo "chaos.sh: mosquitto is not installed" >&2; exit 1; }
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRAVLO_WITH_TESTS=OFF \
    -DRAVLO_WITH_BENCH=ON >/dev/null
fi
cmake --build "$dir" -j "$(nproc)" --target ravlo ravlo-sim ravlo-bench-chaos >&2
case $dir in /*) ;; *) dir=$PWD/$dir ;; esac
"$dir/bench/ravlo-bench-chaos" "$dir/cli/ravlo" "$dir/sim/ravlo-sim" "$mosquitto" \
  "$((minutes * 60))" "$scale" "$dir/chaos"
