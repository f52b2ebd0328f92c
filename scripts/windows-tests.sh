#!/usr/bin/env bash
# The Windows build and its tests under Wine:
#   - the whole program and its installer (scripts/build-windows.sh, in BUILD/installer, Qt for
#     Windows built first or kept), with the simulator and the panel for this machine beside it:
#     the installer's test installs it into a fresh prefix and drives the installed panel;
#   - the layers without widgets (serial/, codec/, protocol/, panel/, ui/, link/ and the ravlo program
#     in cli/) with every test built for them (ravlo.exe on COM5 with the test playing the
#     transmitter on COM6).
# Steps:
#   1. installs what is missing and cross-builds with MinGW-w64 into the build folder;
#   2. in a private mount namespace in which every /dev/ttyS* is /dev/null (a fresh Wine
#      prefix maps COM1 to ttyS0, which can be the system console), makes a Wine prefix for
#      this run inside the build folder, joins two pseudo-terminals with socat and maps them
#      as COM ports: COM5 and COM21 on one end (the program's side), COM6 on the other (the
#      tests play the transmitter there);
#   3. starts the Wine server, runs CTest with a time limit and stops the server again.
# Exits 0 with a "skipped:" line only when Wine cannot run on this machine at all.
# Usage: scripts/windows-tests.sh [build-folder]     (default: build-mingw-wine)
# RAVLO_KEEP_WINE_PREFIX=1 keeps the prefix (about 700 MB) for a look afterwards.
set -euo pipefail
self=$(realpath "$0")
cd "$(dirname "$self")/.."

say() { echo "windows-tests: $*"; }

if [ "${1:-}" != --inside ]; then
  build=$(realpath -m "${1:-build-mingw-wine}")
  start=$(date +%s)
  bash scripts/install-deps.sh
  if ! wine --version >/dev/null 2>&1; then
    say "skipped: the wine command does not run on this machine"
    exit 0
  fi
  if ! unshare -m --propagation private true 2>/dev/null; then
    say "skipped: no private mount namespace here (unshare -m needs root), so the serial" \
      "devices cannot be hidden from Wine"
    exit 0
  fi
  bash scripts/build-windows.sh "$build/installer"
  say "the simulator and the panel for this machine, in $build/installer/host"
  cmake --build "$build/installer/host" --target ravlo-sim Ravlo_Motor_Control
  installer=$(ls "$build"/installer/win/ravlo-*-win64.exe)
  say "cross-building the layers without widgets and their tests into $build"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64.cmake -DRAVLO_WITH_QT=OFF -DRAVLO_WERROR=ON \
    -DCMAKE_CROSSCOMPILING_EMULATOR="$(command -v wine)" -DRAVLO_WINDOWS_INSTALLER="$installer" \
    -DRAVLO_HOST_BUILD="$build/installer/host" >/dev/null
  cmake --build "$build" -j "$(nproc)"
  status=0
  unshare -m --propagation private -- bash "$self" --inside "$build" || status=$?
  say "finished in $(($(date +%s) - start)) s (exit $status)"
  exit "$status"
fi

# ---- inside the private mount namespace ----
build=$2
run=$build/wine-run
export WINEPREFIX=$run/prefix WINEDEBUG=-all WINEARCH=win64
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer prompts
unset DISPLAY WAYLAND_DISPLAY                # headless: no window may appear

for tty in /dev/ttyS*; do
  if [ -e "$tty" ]; then mount --bind /dev/null "$tty"; fi
done

pids=()
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "${RAVLO_KEEP_WINE_PREFIX:-0}" != 1 ]; then rm -rf "$WINEPREFIX"; fi
}
trap cleanup EXIT

# Runs a Wine command with a time limit; its output goes to the run's log.
wine_step() {
  if ! timeout --kill-after=10 180 "$@" >>"$run/wine.log" 2>&1; then
    say "failed: $* (log: $run/wine.log)"
    tail -n 20 "$run/wine.log"
    exit 1
  fi
}

rm -rf "$run"
mkdir -p "$run"
t0=$(date +%s)
say "making the Wine prefix $WINEPREFIX"
wine_step wine wineboot -i
wine_step wineserver -w
say "prefix made in $(($(date +%s) - t0)) s"

# The line: two pseudo-terminals joined by socat. A process holds both terminal ends open so
# that socat does not end when a test closes its port.
socat pty,rawer,link="$run/line-a" pty,rawer,link="$run/line-b" 2>>"$run/socat.log" &
pids+=($!)
for _ in $(seq 100); do
  if [ -e "$run/line-a" ] && [ -e "$run/line-b" ]; then break; fi
  sleep 0.1
done
if ! [ -e "$run/line-a" ] || ! [ -e "$run/line-b" ]; then
  say "failed: socat made no pseudo-terminal pair (log: $run/socat.log)"
  exit 1
fi
sleep infinity <>"$run/line-a" 3<>"$run/line-b" &
pids+=($!)

# Wine's own port table, so that its device manager maps these names to the line and leaves
# them alone; then the links themselves, without any link to a real serial device.
declare -A ports=([COM5]=$run/line-a [COM21]=$run/line-a [COM6]=$run/line-b)
for name in "${!ports[@]}"; do
  wine_step wine reg add 'HKLM\Software\Wine\Ports' /v "$name" /t REG_SZ /d "${ports[$name]}" /f
done
wine_step wineserver -k
wine_step wineserver -w
map_ports() {
  local link name
  for link in "$WINEPREFIX"/dosdevices/com*; do
    [ -L "$link" ] && rm -f "$link"
  done
  for name in "${!ports[@]}"; do
    ln -s "${ports[$name]}" "$WINEPREFIX/dosdevices/${name,,}"
  done
}
map_ports

# A persistent server and Wine's background services started before CTest: started by the
# first test instead, they would keep CTest's output pipe open for good.
wineserver -p
wine_step wine wineboot
# Wine's device manager maps com1 (and more) to /dev/ttyS* again on start: take those out.
map_ports
ls -l "$WINEPREFIX/dosdevices/" | grep com || true

say "running the tests under Wine"
t0=$(date +%s)
status=0
# One test at a time: the tests share the line and the registry key. A test that fails is run
# once more: under Wine a program now and then ends at once with no output at all, before its
# first line runs (seen with a plain logic test, 0.02 s, that passed on the next run); a real
# fault fails both times.
timeout --kill-after=10 900 ctest --test-dir "$build" --output-on-failure -j 1 --timeout 120 \
  --repeat until-pass:2 --output-junit "$run/ctest.xml" || status=$?
say "tests ran in $(($(date +%s) - t0)) s"
# The reason of every check that Wine cannot make (GoogleTest prints it after "Skipped").
if [ -f "$run/ctest.xml" ]; then
  grep -A1 ': Skipped$' "$run/ctest.xml" | grep -v -e ': Skipped$' -e '^--$' |
    sed -e "s/&apos;/'/g" -e 's/&quot;/"/g' -e 's/&lt;/</g' -e 's/&gt;/>/g' -e 's/&amp;/\&/g' \
      -e 's/^/windows-tests: skipped check: /' || true
fi
exit "$status"
