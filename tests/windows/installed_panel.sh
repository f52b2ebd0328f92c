#!/usr/bin/env bash
# The Windows installer and the installed panel under Wine, as a Windows user meets them:
#   1. a silent install (/S) into a fresh Wine prefix: the programs, Qt's DLLs, the plugins and
#      the licences under Program Files, the Start-menu entry, the entry in Apps & features;
#   2. the installed panel on a virtual X display, driven with real X input (xdotool), against
#      ravlo-sim playing the transmitter on a pseudo-terminal mapped to COM7: COM7 in the
#      port list (from the registry's serial device map), opened; receiver 5, channel 1, Up
#      on the line twice on consecutive ticks; a status reply moves the slider; the simulator
#      falling silent hides the position display; the manual window opens; screenshots;
#   3. the pictures of the panel at start and under a hovered Up compared with the Linux
#      panel's, pixel by pixel (the text is drawn by another font engine: where it differs is
#      printed, bounded to the text's own boxes);
#   4. the silent uninstall removes every file the install made.
# Runs where Wine's COM ports cannot reach a real serial device (scripts/windows-tests.sh
# calls it inside its private mount namespace, /dev/ttyS* hidden).
# Usage: installed_panel.sh INSTALLER RAVLO_SIM LINUX_PANEL ARTIFACT_DIR
# Exit 0 passed, 1 a check failed, 77 skipped (what is missing is printed).
set -uo pipefail
installer=$(realpath "$1") sim_program=$(realpath "$2") linux_panel=$(realpath "$3")
artifacts=$(realpath -m "$4")
mkdir -p "$artifacts"
work=$(mktemp -d)
transcript=$artifacts/windows-installed-panel.txt
: >"$transcript"
say() { printf '%s\n' "$*" | tee -a "$transcript"; }
failures=0
fail() {
  say "FAIL: $*"
  failures=$((failures + 1))
}
ok() { say "ok: $*"; }

log=$work/wine.log
. "$(dirname "$0")/wine_session.sh"
missing=$(wine_session_missing) || {
  say "no $missing here: skipped"
  exit 77
}
wine_session_start || {
  fail "$session_error"
  exit 1
}

# --- 1. The silent install --------------------------------------------------------------------
before=$work/files-before.txt
(cd "$WINEPREFIX/drive_c" && find . -type f | sort) >"$before"
t0=$(date +%s)
if wine_install "$installer"; then
  ok "silent install ($(basename "$installer"), $(($(date +%s) - t0)) s)"
else
  fail "the silent install failed"
  tail -20 "$log" | sed 's/^/    /'
  exit 1
fi
home="$WINEPREFIX/drive_c/Program Files/Ravlo Motor Control"
for f in bin/Ravlo_Motor_Control.exe bin/ravlo.exe bin/Qt6Core.dll bin/Qt6Gui.dll \
  bin/Qt6Widgets.dll bin/platforms/qwindows.dll bin/styles/qwindowsvistastyle.dll \
  bin/libstdc++-6.dll bin/libgcc_s_seh-1.dll bin/libwinpthread-1.dll \
  licenses/ravlo-LICENSE.txt Uninstall.exe; do
  [ -f "$home/$f" ] || fail "not installed: Program Files\\Ravlo Motor Control\\$f"
done
ls "$home/licenses/qt6-base/" 2>/dev/null | grep -q LGPL || fail "Qt's LGPL text is not installed"
installed=$work/files-installed.txt
(cd "$WINEPREFIX/drive_c" && find . -type f | sort) | comm -13 "$before" - >"$installed"
say "installed: $(wc -l <"$installed") files, $(du -sh "$home" | cut -f1)"
shortcut=$(find "$WINEPREFIX/drive_c" -path '*Start Menu*' -name 'Ravlo Motor Control.lnk' | head -1)
[ -n "$shortcut" ] && ok "Start-menu entry: ${shortcut#"$WINEPREFIX/drive_c/"}" ||
  fail "no Start-menu entry 'Ravlo Motor Control'"
uninstall_key=
for view in /reg:64 /reg:32; do
  out=$(wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Ravlo Motor Control' \
    $view 2>/dev/null | tr -d '\r')
  if grep -q DisplayVersion <<<"$out"; then
    uninstall_key=$out
    break
  fi
done
# The version the installer's name carries (ravlo-<version>-win64.exe).
version=$(basename "$installer" | sed -n 's/^ravlo-\(.*\)-win64\.exe$/\1/p')
if [ -n "$version" ] && grep -qF "DisplayVersion    REG_SZ    $version" <<<"$uninstall_key" &&
  grep -q UninstallString <<<"$uninstall_key"; then
  ok "Apps & features: $(grep -E 'DisplayName|DisplayVersion' <<<"$uninstall_key" | xargs)"
else
  fail "no entry with the version in Apps & features: $uninstall_key"
fi

# --- 2. The installed panel against the simulator on COM7 -------------------------------------
mkfifo "$work/sim.in"
RAVLO_PORTS_DIR=$work/ports "$sim_program" --motor 5:1@60 --limits 5:1=25,60 --travel 20 \
  <"$work/sim.in" >"$work/sim.log" 2>&1 &
pids+=($!)
exec 7>"$work/sim.in"
poll 100 grep -q '^port ' "$work/sim.log" || {
  fail "ravlo-sim did not start: $(cat "$work/sim.log")"
  exit 1
}
pty=$(awk '/^port /{print $3; exit}' "$work/sim.log")
wine_map_com COM7 "$pty"

if ! wine_panel_start "$home/bin"; then
  fail "the installed panel's window did not appear: $(tail -5 "$work/panel.log")"
  exit 1
fi
ok "the installed panel started from Program Files\\Ravlo Motor Control\\bin"
window_at "$panel_window"
shot() { import -window root -crop 616x538+$wx+$wy +repage "$1"; }
# The place of the position display (slider and pointer), hidden until a reply comes.
track() { import -window root -crop 230x40+$((wx + 335))+$((wy + 150)) +repage -depth 8 rgb:- | md5sum; }
at 1000 740 # away from every control
sleep 1
shot "$artifacts/windows-panel-start.png"
no_display=$(track)
hover_up() { # the pointer comes to Up in steps, as a hand moves it
  local k
  for k in 5 4 3 2 1 0; do
    at $((455 + 8 * k)) $((275 + 8 * k))
    sleep 0.05
  done
  sleep 0.25 # the button's hint ("UP") shows after 500 ms
}
hover_up
shot "$artifacts/windows-panel-hover-up.png"
at 1000 740

choose_port COM7
choose_id 5
heard_before=$(grep -c 'receiver 5, channels 1: Up' "$work/sim.log")
click 455 275 # Up
poll 50 sh -c "grep -c 'receiver 5, channels 1: Up' '$work/sim.log' | grep -qv '^$heard_before\$'"
sleep 1
ups=$(grep -E '^ *[0-9.]+  receiver 5, channels 1: Up' "$work/sim.log")
if [ "$(grep -c 'Up$' <<<"$ups")" -ge 1 ] && grep -q 'Up (again)' <<<"$ups"; then
  first=$(grep -m1 'Up$' <<<"$ups" | awk '{print $1}')
  again=$(grep -m1 'Up (again)' <<<"$ups" | awk '{print $1}')
  gap=$(awk -v a="$first" -v b="$again" 'BEGIN{printf "%d", (b - a) * 1000 + 0.5}')
  if [ "$gap" -ge 100 ] && [ "$gap" -le 200 ]; then
    ok "Up on receiver 5, channel 1: on the line twice, ${gap} ms apart (one tick)"
    say "$(sed 's/^/    ravlo-sim: /' <<<"$ups")"
  else
    fail "Up's two frames are ${gap} ms apart, not one tick"
  fi
else
  fail "Up did not reach the line twice; the simulator heard: $(grep -v '^port' "$work/sim.log" | tail -8)"
fi

# The motor runs up from 60 % (20 s end to end, so it is still running for the next seconds):
# the slider's pointer moves with the replies.
t1=$(track)
sleep 1.5
t2=$(track)
if [ "$t1" = "$no_display" ]; then
  fail "no position display after Up"
elif [ "$t1" = "$t2" ]; then
  fail "the slider did not move"
else
  ok "status replies move the slider"
fi
shot "$artifacts/windows-panel-after-up.png"

# The simulator falls silent: the position display goes, and the place looks as at start.
echo "silent 5:1 on" >&7
hidden=
for ((k = 0; k < 60; k++)); do
  [ "$(track)" = "$no_display" ] && hidden=yes && break
  sleep 0.1
done
[ -n "$hidden" ] && ok "the simulator fell silent: the position display is hidden" ||
  fail "the position display stayed while the simulator was silent"
shot "$artifacts/windows-panel-silent.png"

# Help: the manual window.
click 520 5
poll 100 sh -c "xdotool search --onlyvisible --name '^ User Manual \$' | grep -q ." &&
  ok "the manual window opened" || fail "the manual window did not open"
sleep 0.5
import -window root "$artifacts/windows-panel-manual.png"
# Close the manual (Escape or its close button: the window manager's part is absent here).
wine_step wine taskkill /im Ravlo_Motor_Control.exe
# The server stays for good (-p above): it goes now, with every program of the prefix, so that
# what follows can wait for the last of its programs to end.
wine_step wineserver -k
wine_step wineserver -w

# --- 3. The pictures against the Linux panel's -------------------------------------------------
RAVLO_PORTS_DIR=$work/ports QT_QPA_PLATFORM=xcb "$linux_panel" >"$work/linux-panel.log" 2>&1 &
linux_pid=$!
pids+=($linux_pid)
lmain=
poll 200 sh -c "xdotool search --onlyvisible --pid $linux_pid --name '^Ravlo' | grep -q ." &&
  lmain=$(xdotool search --onlyvisible --pid $linux_pid --name '^Ravlo' | head -1)
if [ -n "$lmain" ]; then
  window_at "$lmain"
  at 1000 740
  sleep 1
  shot "$artifacts/linux-panel-start.png"
  hover_up
  shot "$artifacts/linux-panel-hover-up.png"
  kill "$linux_pid"
  for state in start hover-up; do
    diff_report=$("$(dirname "$0")/compare_panels.sh" "$artifacts/linux-panel-$state.png" \
      "$artifacts/windows-panel-$state.png" "$artifacts/windows-vs-linux-$state.png")
    status=$?
    say "$state: $diff_report"
    [ $status -eq 0 ] || fail "the Windows panel's pictures differ from the Linux panel's ($state)"
  done
else
  fail "the Linux panel did not come up for the comparison"
fi

# --- 4. The silent uninstall ------------------------------------------------------------------
t0=$(date +%s)
if wine_step wine "C:\\Program Files\\Ravlo Motor Control\\Uninstall.exe" /S && wine_step wineserver -w; then
  left=$(while read -r f; do [ -e "$WINEPREFIX/drive_c/$f" ] && echo "$f"; done <"$installed")
  if [ -z "$left" ] && [ ! -e "$home" ]; then
    ok "silent uninstall: every installed file removed ($(($(date +%s) - t0)) s)"
  else
    fail "the uninstaller left: $(head -5 <<<"$left") ${home#"$WINEPREFIX/"}"
  fi
else
  fail "the silent uninstall failed"
fi
[ -z "$(find "$WINEPREFIX/drive_c" -path '*Start Menu*' -name 'Ravlo Motor Control*')" ] ||
  fail "the Start-menu entry is still there"

[ "$failures" -eq 0 ] || exit 1
