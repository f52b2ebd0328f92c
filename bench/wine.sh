#!/usr/bin/env bash
# The installed Windows panel under Wine, measured as a user runs it: the installer built
# (scripts/build-windows.sh, in build-windows) and installed silently into a fresh prefix on a
# virtual X display; COM7 leads to a pseudo-terminal whose far end (ravlo-bench-wine-far-end)
# answers every status query and notes when each frame's last byte came. The panel picks COM7
# and receiver 5 (channel 1) with real input; then
#   wine_tick_period_median_ms    the period of TICKS status queries at the far end: 150 ± 1
#   wine_command_to_wire_ms p99   CLICKS clicks on Up, from the click to the first command
#                                 frame's last byte: <= 160
#   the installer's size and the installed size (no goal).
# Runs in a private mount namespace in which every /dev/ttyS* is /dev/null (needs root), so
# Wine's COM ports reach nothing real. Takes about 4 minutes once Qt for Windows is built.
# Usage: bench/wine.sh [TICKS] [CLICKS]     (defaults 400 and 100)
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/.."

if [ "${1:-}" != --inside ]; then
  ticks=${1:-400} clicks=${2:-100}
  bash scripts/install-deps.sh >&2
  bash scripts/build-windows.sh build-windows >&2
  echo "== building the far end (build-bench)" >&2
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DRAVLO_WITH_TESTS=OFF \
    -DRAVLO_WITH_BENCH=ON >/dev/null
  cmake --build build-bench --target ravlo-bench-wine-far-end >&2
  installer=$(ls "$PWD"/build-windows/win/ravlo-*-win64.exe)
  echo "windows_installer_size $(($(stat -c %s "$installer") / 1024)) kB  ($(basename "$installer"))"
  exec unshare -m --propagation private -- bash "$self" --inside "$installer" \
    "$PWD/build-bench/bench/ravlo-bench-wine-far-end" "$ticks" "$clicks"
fi

# ---- inside the private mount namespace ----
installer=$2 far_end_program=$3 ticks=$4 clicks=$5
for tty in /dev/ttyS*; do
  if [ -e "$tty" ]; then mount --bind /dev/null "$tty"; fi
done
work=$(mktemp -d)
log=$work/wine.log
. tests/windows/wine_session.sh
if missing=$(wine_session_missing); then :; else
  echo "no $missing here: nothing measured" >&2
  exit 1
fi
wine_session_start || {
  echo "$session_error" >&2
  exit 1
}
wine_install "$installer" || {
  echo "the silent install failed: $(tail -20 "$log")" >&2
  exit 1
}
home="$WINEPREFIX/drive_c/Program Files/Ravlo Motor Control"
echo "windows_installed_size $(du -sk "$home" | cut -f1) kB  ($(find "$home" -type f | wc -l) files)"

coproc far_end { exec "$far_end_program"; }
pids+=($far_end_PID)
read -r word pty <&"${far_end[0]}"
[ "$word" = pty ] || {
  echo "the far end did not start" >&2
  exit 1
}
wine_map_com COM7 "$pty"
wine_panel_start "$home/bin" || {
  echo "the installed panel's window did not appear: $(tail -5 "$work/panel.log")" >&2
  exit 1
}
window_at "$panel_window"
choose_port COM7
choose_id 5
at 455 275 # over Up, where every click of the far end lands
sleep 1
# ask WORD N: the far end measures; its lines up to "done" are printed.
ask() {
  echo "$1 $2" >&"${far_end[1]}"
  local line
  while read -r line <&"${far_end[0]}"; do
    [ "$line" = done ] && return 0
    echo "$line"
  done
  return 1
}
ask ticks "$ticks"
ask clicks "$clicks"
echo "quit 0" >&"${far_end[1]}"
