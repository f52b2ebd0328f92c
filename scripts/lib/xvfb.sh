# shellcheck shell=bash
# Sourced by the scripts that show the panel on a virtual X display (bash).
#
# xvfb_start [LOG]: starts Xvfb (1024x768, 24 bits) on a display number it picks itself, waits
# until the display answers and exports DISPLAY; Xvfb's output goes to LOG (default /dev/null).
# Called once a script. Xvfb is stopped when the shell exits, after the EXIT trap the script had
# set by then (so a script sets its own trap first). Status 1, DISPLAY left as it was, when no
# display came up.
# xvfb_stop: stops it sooner.

xvfb_pid=

xvfb_start() {
  local log=${1:-/dev/null} number display k previous
  number=$(mktemp)
  # -displayfd: Xvfb writes the display number it took there once it takes clients. -noreset:
  # an X server otherwise resets when its last client leaves, refusing a client that connects
  # just then.
  Xvfb -displayfd 3 -noreset -screen 0 1024x768x24 -nolisten tcp 3>"$number" >"$log" 2>&1 &
  xvfb_pid=$!
  # Stopped at exit, after what the script does at exit itself ($3 of "trap -- 'CMD' EXIT").
  previous=$(trap -p EXIT)
  eval "set -- $previous"
  # shellcheck disable=SC2064 # the command is made now, from what was set before
  trap "${3:+$3; }xvfb_stop" EXIT
  for ((k = 0; k < 200; k++)); do
    [ -s "$number" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ ! -s "$number" ]; then
    rm -f "$number"
    xvfb_stop
    return 1
  fi
  display=:$(head -1 "$number")
  rm -f "$number"
  # Where xdpyinfo is installed, the display must answer it too.
  if command -v xdpyinfo >/dev/null; then
    for ((k = 0; k < 100; k++)); do
      DISPLAY=$display xdpyinfo >/dev/null 2>&1 && break
      sleep 0.1
    done
    if ((k == 100)); then
      xvfb_stop
      return 1
    fi
  fi
  export DISPLAY=$display
}

xvfb_stop() {
  [ -n "$xvfb_pid" ] || return 0
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=
}
