#!/usr/bin/env bash
# The real program on a virtual X display, driven with real X input (xdotool, through the
# XTEST extension): the drag by the background with the right and the left button, a press on
# a chrome label that must not drag, Help with the manual on top and fixed in size, a click on
# the main window while the manual is open, Minimise and restore, and Close ending the program.
# Input goes through the X server like a real mouse's; nothing is sent to the program directly.
# Usage: xvfb_chrome.sh PROGRAM none|openbox ARTIFACT_DIR
set -euo pipefail
. "$(dirname "$0")/../../scripts/lib/xvfb.sh"
. "$(dirname "$0")/../../scripts/lib/children.sh"
program=$1 wm=$2 artifacts=${3:-.}
mkdir -p "$artifacts"
work=$(mktemp -d)
export RAVLO_PORTS_DIR=$work/ports  # an empty port table
mkdir -p "$RAVLO_PORTS_DIR"
cleanup() {
  stop_children
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL ($wm): $*" >&2; exit 1; }
# poll N CMD...: runs CMD every 50 ms until it succeeds, at most N times.
poll() {
  local n=$1; shift
  for ((k = 0; k < n; k++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.05; done
  return 1
}

xvfb_start "$work/xvfb.log" || fail "no virtual display came up: $(cat "$work/xvfb.log")"

if [ "$wm" = openbox ]; then
  # A loaded machine can make openbox's first connection fail: try it up to three times.
  for attempt in 1 2 3; do
    openbox --sm-disable >"$work/wm.log" 2>&1 &
    wm_pid=$!
    pids+=($wm_pid)
    poll 200 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"' && break
    kill "$wm_pid" 2>/dev/null || true
    wait "$wm_pid" 2>/dev/null || true
    [ "$attempt" -lt 3 ] || fail "openbox did not come up: $(cat "$work/wm.log")"
  done
fi

QT_QPA_PLATFORM=xcb "$program" >"$work/program.log" 2>&1 &
program_pid=$!
pids+=($program_pid)

find_window() {  # find_window NAME-REGEX: the visible window of that name, if any
  xdotool search --all --onlyvisible --pid "$program_pid" --name "$1" 2>/dev/null | head -1
}
poll 200 sh -c "xdotool search --all --onlyvisible --pid $program_pid --name '^Ravlo' | grep -q ." ||
  fail "the main window did not appear"
main=$(find_window '^Ravlo')
geometry() {  # geometry WINDOW: "X Y" of its top-left corner on the screen
  xdotool getwindowgeometry --shell "$1" | awk -F= '/^X=/{x=$2} /^Y=/{y=$2} END{print x, y}'
}
# Waits until the window stands at the given place (the window system answers
# asynchronously); prints where it stands in the end.
wait_at() {
  local w=$1 want=$2 got
  for ((k = 0; k < 100; k++)); do
    got=$(geometry "$w")
    [ "$got" = "$want" ] && break
    sleep 0.05
  done
  echo "$got"
}
# The chrome strip's corner (Help, Minimise, Close at rest or lit) as pixels.
strip() {
  local x y
  read -r x y < <(geometry "$main")
  import -window root -crop 96x17+$((x + 515))+$((y + 0)) -depth 8 rgb:- 2>/dev/null | md5sum
}

read -r x0 y0 < <(geometry "$main")
echo "$wm: main window at $x0,$y0"
xdotool mousemove 1010 760
poll 40 false || true
strip_at_rest=$(strip)

# drag DX DY BUTTON PX PY: presses BUTTON at window point PX,PY, moves by DX,DY, releases.
# When the window is meant to follow, the pointer nudges until it does, so a slow program
# has taken the press before the pointer goes on.
drag() {
  local dx=$1 dy=$2 button=$3 px=$4 py=$5 follows=${6:-} x y k
  read -r x y < <(geometry "$main")
  xdotool mousemove $((x + px)) $((y + py))
  sleep 0.1
  xdotool mousedown "$button"
  if [ -n "$follows" ]; then
    for ((k = 1; k <= 100; k++)); do
      xdotool mousemove $((x + px + 2 + k % 2)) $((y + py + 2))
      [ "$(geometry "$main")" != "$x $y" ] && break
      sleep 0.05
    done
  fi
  for s in 1 2 3 4 5; do
    xdotool mousemove $((x + px + dx * s / 5)) $((y + py + dy * s / 5))
    sleep 0.05
  done
  [ -n "$follows" ] && wait_at "$main" "$((x + dx)) $((y + dy))" >/dev/null
  xdotool mouseup "$button"
  sleep 0.1
}

# The right button on the background drags the window, and the drag ends with the release:
# moving the pointer afterwards leaves the window where it is.
drag 60 40 3 300 500 follows
at=$(wait_at "$main" "$((x0 + 60)) $((y0 + 40))")
[ "$at" = "$((x0 + 60)) $((y0 + 40))" ] || fail "right-button drag: window at $at"
xdotool mousemove 700 700; sleep 0.2
[ "$(geometry "$main")" = "$at" ] || fail "the window followed the pointer after the release"
# The left button does the same.
drag -30 -20 1 300 500 follows
at=$(wait_at "$main" "$((x0 + 30)) $((y0 + 20))")
[ "$at" = "$((x0 + 30)) $((y0 + 20))" ] || fail "left-button drag: window at $at"
# A press on the Help label does not drag.
drag 50 50 3 520 5
sleep 0.2
[ "$(geometry "$main")" = "$at" ] || fail "a press on Help moved the window"
read -r x0 y0 < <(geometry "$main")

# Help: the manual comes up, on top, fixed in size.
xdotool mousemove $((x0 + 520)) $((y0 + 5)); sleep 0.1
xdotool click 1
poll 200 sh -c "xdotool search --all --onlyvisible --pid $program_pid --name '^ User Manual \$' | grep -q ." ||
  fail "the manual did not appear"
manual=$(find_window '^ User Manual $')
hints=$(xprop -id "$manual" WM_NORMAL_HINTS)
min=$(sed -n 's/.*minimum size: \([0-9]* by [0-9]*\).*/\1/p' <<<"$hints")
max=$(sed -n 's/.*maximum size: \([0-9]* by [0-9]*\).*/\1/p' <<<"$hints")
[ -n "$min" ] && [ "$min" = "$max" ] || fail "the manual's size is not fixed: $hints"
read -r mx my < <(geometry "$manual")
echo "$wm: manual at $mx,$my, size $min"
[ "$mx $my" = "241 171" ] || fail "the manual is at $mx,$my"
if [ "$wm" = openbox ]; then
  poll 100 sh -c "xprop -id $manual _NET_WM_STATE | grep -q _NET_WM_STATE_ABOVE" ||
    fail "the manual is not kept on top"
  actions=$(xprop -id "$manual" _NET_WM_ALLOWED_ACTIONS)
  ! grep -q "RESIZE\|MAXIMIZE" <<<"$actions" || fail "the window manager may resize it: $actions"
  echo "$wm: $actions"
  # Minimised from the window manager's side (its menu, a pager, a script): the manual comes
  # straight back, since the main window waits for it to close.
  xdotool windowminimize "$manual" 2>/dev/null || true
  sleep 0.3
  poll 100 sh -c "xprop -id $manual WM_STATE | grep -q Normal" || fail "the manual was minimised"
  [ -n "$(find_window '^ User Manual $')" ] || fail "the manual is not visible after a minimise request"
fi
sleep 0.3  # let the page be drawn before the picture is taken
import -window "$manual" "$artifacts/manual-xvfb-$wm.png"
echo "$wm: manual screenshot $artifacts/manual-xvfb-$wm.png"

# While the manual is open, Minimise on the main window does nothing.
xdotool mousemove $((x0 + 550)) $((y0 + 5)); sleep 0.1
xdotool click 1; sleep 0.3
[ -n "$(find_window '^Ravlo')" ] || fail "the disabled main window was minimised"
[ "$(strip)" = "$strip_at_rest" ] || fail "the disabled main window lit a chrome button"
# Its close button hides it; the main window responds again where it was.
xdotool mousemove $((mx + 599)) $((my + 13)); sleep 0.1
xdotool click 1
poll 100 sh -c "! xdotool search --all --onlyvisible --pid $program_pid --name '^ User Manual \$' | grep -q ." ||
  fail "the manual did not close"
[ "$(geometry "$main")" = "$x0 $y0" ] || fail "the main window moved"

# Minimise: with a window manager the window goes iconic and comes back where it was; with
# none there is nobody to iconify it, and it stays where it is, usable.
xdotool mousemove $((x0 + 550)) $((y0 + 5)); sleep 0.1
lit=$(strip)
[ "$lit" != "$strip_at_rest" ] || fail "hovering Minimise lit nothing"
xdotool click 1
if [ "$wm" = openbox ]; then
  poll 100 sh -c "xprop -id $main WM_STATE | grep -q Iconic" || fail "the window did not go iconic"
  xdotool mousemove 1010 760
  sleep 0.3  # minimised for a moment: the program keeps running
  kill -0 "$program_pid" || fail "the program ended while minimised"
  xdotool windowactivate "$main"  # what a taskbar does
  poll 100 sh -c "xprop -id $main WM_STATE | grep -q Normal" || fail "the window was not restored"
else
  sleep 0.3
  xdotool mousemove 1010 760
fi
poll 100 sh -c "xdotool search --all --onlyvisible --pid $program_pid --name '^Ravlo' | grep -q ." ||
  fail "the main window is not visible after restore"
at=$(wait_at "$main" "$x0 $y0")
[ "$at" = "$x0 $y0" ] || fail "restored at $at"
sleep 0.2
[ "$(strip)" = "$strip_at_rest" ] || fail "the Minimise highlight is still shown after restore"

# Close ends the program on its own, normally. (The fade's steps go out back to back, too fast
# for an outside observer; the in-process test checks them.)
xdotool mousemove $((x0 + 580)) $((y0 + 5)); sleep 0.1
xdotool click 1
for ((k = 0; k < 200; k++)); do kill -0 "$program_pid" 2>/dev/null || break; sleep 0.05; done
kill -0 "$program_pid" 2>/dev/null && fail "the program did not end after Close"
wait "$program_pid" && status=0 || status=$?
[ "$status" = 0 ] || fail "the program ended with status $status"
echo "$wm: all chrome checks passed"
