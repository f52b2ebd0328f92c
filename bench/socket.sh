#!/usr/bin/env bash
# The figures of ravlo bridge's control socket and shared port (bench/run calls it with its build
# folder). The daemon runs with neither a broker nor a page and with shared_port: COM6;
# ravlo-sim plays the transmitter on a pseudo-terminal, behind a pseudo-terminal of the
# benchmark's own that times the frames on the line:
#   socket_command_to_wire_ms   'ravlo up' as a process, start to the first command frame on
#                               the line, through the daemon (p50, p99 over COUNT runs) against
#                               the same verb on the line itself in the same run
#   shared_port_reply_ms_p99    a status query on COM6 to its 11-byte reply (COUNT queries)
#   socket_bridge_idle_cpu      the daemon with 8 motors, a 'ravlo monitor' on the socket and a
#                               shared-port client querying every 150 ms, over SECONDS
# Prints "name value unit  goal  met|not met". Ports and runtime files go to folders of the
# benchmark's own (RAVLO_PORTS_DIR, RAVLO_RUNTIME_DIR under /tmp), removed at the end.
# Usage: bench/socket.sh BUILD_DIR [COUNT] [SECONDS]   (defaults 200 and 30)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1
count=${2:-200}
seconds=${3:-30}
case $dir in /*) ;; *) dir=$PWD/$dir ;; esac
bin=$dir/bench/ravlo-bench-socket
ravlo=$dir/cli/ravlo
sim=$dir/sim/ravlo-sim
for program in "$bin" "$ravlo" "$sim"; do
  [ -x "$program" ] || { echo "socket.sh: $program is not built" >&2; exit 1; }
done
"$bin" wire "$ravlo" "$sim" "$count"
"$bin" reply "$ravlo" "$sim" "$count"
"$bin" idle "$ravlo" "$sim" "$seconds"
