# Sourced by the scripts that drive the installed Windows panel under Wine (the test and the
# benchmark): a virtual X display, a fresh Wine prefix in a work folder, the silent install,
# a COM port leading to a pseudo-terminal, and the clean-up of everything started here.
# The caller sets `work` (a folder of its own) and `log` (a file) before sourcing, and may
# add process ids to `pids`; the clean-up runs at exit.
# Wine's COM ports must not reach a real serial device: run inside a private mount namespace
# in which every /dev/ttyS* is /dev/null (scripts/windows-tests.sh makes one).

. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/xvfb.sh"
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/children.sh"
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml=" # no Mono or Gecko installer prompts
wine_session_cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  stop_children
  rm -rf "$work"
}
trap wine_session_cleanup EXIT

# Prints the first of the tools this needs that is missing; none: nothing, status 0.
wine_session_missing() {
  local tool
  for tool in wine wineserver Xvfb xdpyinfo xdotool import compare; do
    command -v "$tool" >/dev/null || {
      echo "$tool"
      return 1
    }
  done
}

# poll N CMD...: runs CMD every 100 ms until it succeeds, at most N times.
poll() {
  local n=$1 k
  shift
  for ((k = 0; k < n; k++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# A Wine command with a time limit (180 s), its output in the log.
wine_step() { timeout --kill-after=10 180 "$@" >>"$log" 2>&1; }

# A virtual display of its own (DISPLAY is set) and a fresh prefix. Status 1 when either
# cannot be made, the reason in session_error.
wine_session_start() {
  if ! xvfb_start "$work/xvfb.log"; then
    session_error="Xvfb did not come up: $(cat "$work/xvfb.log")"
    return 1
  fi
  if ! { wine_step wine wineboot -i && wine_step wineserver -w; }; then
    session_error="wineboot could not make the prefix: $(tail -20 "$log")"
    return 1
  fi
}

# wine_install INSTALLER: the silent install (/S), waiting until the installer has ended.
wine_install() {
  cp "$1" "$WINEPREFIX/drive_c/installer.exe"
  wine_step wine 'C:\installer.exe' /S && wine_step wineserver -w
  local status=$?
  rm -f "$WINEPREFIX/drive_c/installer.exe"
  return $status
}

# wine_map_com NAME PTY: the COM port NAME (COM7) leads to PTY, as a USB adapter's driver
# lists it: in Wine's port table, as the device link, and in the registry's serial device map.
# Starts a server that stays until the clean-up (or `wineserver -k`): Wine's device manager
# maps com1 and more to /dev/ttyS* again whenever its services start.
wine_map_com() {
  local name=$1 pty=$2 number=${1#COM} link
  wine_step wine reg add 'HKLM\Software\Wine\Ports' /v "$name" /t REG_SZ /d "$pty" /f
  wine_step wineserver -k
  wine_step wineserver -w
  wine_link_com() {
    for link in "$WINEPREFIX"/dosdevices/com*; do
      [ -L "$link" ] && rm -f "$link"
    done
    ln -s "$pty" "$WINEPREFIX/dosdevices/${name,,}"
  }
  wine_link_com
  wineserver -p >>"$log" 2>&1
  wine_step wine wineboot
  wine_link_com
  if ! wine reg query 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' 2>/dev/null | tr -d '\r' |
    grep -q "$name\$"; then
    wine_step wine reg add 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v "\\Device\\Serial$number" \
      /t REG_SZ /d "$name" /f
  fi
}

# wine_panel_start BIN_FOLDER: the installed panel started from its folder; sets panel_window
# to its main window's X id. Status 1 when no window came within 30 s.
wine_panel_start() {
  (cd "$1" && exec wine Ravlo_Motor_Control.exe >"$work/panel.log" 2>&1) &
  pids+=($!)
  panel_window=
  poll 300 sh -c "xdotool search --onlyvisible --name '^Ravlo' | grep -q ." &&
    panel_window=$(xdotool search --onlyvisible --name '^Ravlo' | head -1)
  [ -n "$panel_window" ]
}

# window_at WINDOW: sets wx and wy, the window's top-left corner on the display.
window_at() {
  read -r wx wy < <(xdotool getwindowgeometry --shell "$1" |
    awk -F= '/^X=/{x=$2} /^Y=/{y=$2} END{print x, y}')
}
# Pointer moves and clicks relative to the window at (wx, wy).
at() { xdotool mousemove $((wx + $1)) $((wy + $2)); }
click() {
  at "$1" "$2"
  sleep 0.15
  xdotool click 1
  sleep 0.3
}
# The port list: the list opens, NAME is typed and taken with Return.
choose_port() {
  click 480 100
  xdotool type --delay 80 "$1"
  xdotool key Return
  sleep 1
}
# The ID list: its arrow opens it, ID is typed and taken with Return (channel 1 is chosen for
# every single receiver from the start).
choose_id() {
  click 255 100
  xdotool type --delay 80 "$1"
  xdotool key Return
  sleep 1
}
