# shellcheck shell=bash
# Sourced by the scripts that start programs of their own (bash). Each adds the process ID of
# what it starts to pids; stop_children stops them, newest first, and waits for each, so a
# script stops only the processes it started.

pids=()

stop_children() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  pids=()
}
