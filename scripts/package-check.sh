#!/usr/bin/env bash
# Builds the three Debian packages (ravlo, ravlo-panel, ravlo-matter) from a built folder,
# checks them (lintian, desktop-file-validate, the man pages, no Qt in ravlo), installs them with
# apt-get as an upgrade from a 1.0.0-style single package that held the window too (the panel
# must stay), runs the installed ravlo-matter with Debian's node and checks its unit and user,
# starts the installed simulator and panel under Xvfb and keeps a screenshot, then removes the
# packages again. ravlo-matter's npm packages come from npm's registry the first time (the
# target ravlo_matter_node_modules; later runs reuse them while the lock file stays the same).
# Usage: scripts/package-check.sh [build-dir]   (default build-release, already built)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-release}
out=$PWD/$dir/package-check
rm -rf "$out"
mkdir -p "$out"

echo "== the packages"
cmake --build "$dir" --target ravlo_packaging_files >/dev/null
cmake --build "$dir" --target ravlo_matter_node_modules >"$out/npm.log" 2>&1 ||
  { cat "$out/npm.log"; exit 1; }
rm -f "$dir"/ravlo_*.deb "$dir"/ravlo-panel_*.deb "$dir"/ravlo-matter_*.deb
(cd "$dir" && cpack -G DEB >"$out/cpack.log")
deb=$(ls "$PWD/$dir"/ravlo_*.deb)
panel_deb=$(ls "$PWD/$dir"/ravlo-panel_*.deb)
matter_deb=$(ls "$PWD/$dir"/ravlo-matter_*_all.deb 2>/dev/null) ||
  { echo "cpack made no ravlo-matter_*_all.deb:"; cat "$out/cpack.log"; exit 1; }
for package in "$deb" "$panel_deb" "$matter_deb"; do
  dpkg-deb --field "$package" Package Version Architecture Installed-Size Depends Recommends \
    Breaks Replaces
  echo
  dpkg -c "$package" | tee -a "$out/contents.txt"
done
# The server's package: no Qt, no X11, no window.
if dpkg-deb --field "$deb" Depends | grep -Eiq 'qt|libx11|libxcb|libgl' ||
  dpkg -c "$deb" | grep -q -e Ravlo_Motor_Control -e '/applications/'; then
  echo "ravlo depends on Qt or X11, or holds the window"
  exit 1
fi
# The Matter bridge's package: JavaScript for Debian's nodejs and the same version of ravlo.
version=$(dpkg-deb --field "$deb" Version)
if [ "$(dpkg-deb --field "$matter_deb" Depends)" != "nodejs (>= 18), ravlo (= $version)" ] ||
  dpkg -c "$matter_deb" | grep -Eq '\.(node|so)$|/(src|cjs)/|\.map$'; then
  echo "ravlo-matter: Depends '$(dpkg-deb --field "$matter_deb" Depends)', or it holds" \
    "compiled code, sources or maps"
  exit 1
fi

echo "== lintian"
lintian --fail-on error,warning --info --display-info "$deb" "$panel_deb" "$matter_deb" |
  tee "$out/lintian.txt"

echo "== desktop entry and man pages"
desktop-file-validate packaging/ravlo-motor-control.desktop
for page in packaging/man/*.[15]; do
  warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
    man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "$page: $warnings"
    exit 1
  fi
done

echo "== installing it"
. scripts/lib/children.sh
installed=
cleanup() {
  stop_children
  if [ -n "$installed" ]; then
    echo "== removing it"
    dpkg --purge ravlo-matter ravlo-panel ravlo >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
work=$(mktemp -d)
trap cleanup EXIT
installed=yes
# Up to 1.0.0 one package ravlo held the window too: made here from the two new ones,
# installed, then upgraded by installing the two new ones.
. tests/install/make_deb.sh
make_single_package "$deb" "$panel_deb" "$work/ravlo_1.0.0_amd64.deb"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$work/ravlo_1.0.0_amd64.deb" \
  >"$out/apt.log"
echo "installed the single package: $(dpkg-query -W -f='${Package} ${Version}' ravlo)"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" "$panel_deb" >>"$out/apt.log"
owner=$(dpkg-query -S /usr/bin/Ravlo_Motor_Control)
echo "upgraded: $(dpkg-query -W -f='${Package} ${Version}, ' ravlo ravlo-panel)window: $owner"
if [ "$owner" != "ravlo-panel: /usr/bin/Ravlo_Motor_Control" ]; then
  echo "after the upgrade the window belongs to '$owner', not ravlo-panel"
  exit 1
fi
for program in Ravlo_Motor_Control ravlo-sim ravlo; do
  echo "$program: $(/usr/bin/$program --version)"
  man -w "$program" >/dev/null
done
man -w ravlo-bridge.yaml >/dev/null
desktop-file-validate /usr/share/applications/ravlo-motor-control.desktop
test -f /usr/share/icons/hicolor/scalable/apps/ravlo-motor-control.svg

echo "== the service: its user, its unit, the examples"
id ravlo
id -nG ravlo | grep -qw dialout
test -d /etc/ravlo/ports
systemd-analyze verify /lib/systemd/system/ravlo-bridge@.service
for example in /usr/share/doc/ravlo/examples/*.yaml; do
  ravlo bridge --check --config "$example"
done

echo "== ravlo-matter with the installed node: its program, its unit, its user"
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$matter_deb" >>"$out/apt.log"
echo "installed: $(dpkg-query -W -f='${Package} ${Version}' ravlo-matter), node $(/usr/bin/node --version)"
usage=$(/usr/bin/ravlo-matter --help)
grep -q '^Usage: ravlo-matter ' <<<"$usage"
man -w ravlo-matter >/dev/null
# Every module it loads, from the packaged node_modules (what the package leaves out included).
/usr/bin/node --input-type=module \
  -e 'await import("/usr/lib/ravlo-matter/lib/bridge.mjs"); await import("/usr/lib/ravlo-matter/lib/daemon.mjs")'
codes=$(/usr/bin/ravlo-matter --pairing-code --state "$work/matter-state")
grep -Eq '^manual pairing code: [0-9]{11}$' <<<"$codes"
echo "$codes"
getent passwd ravlo-matter | grep -q ':/:/usr/sbin/nologin$'
id -nG ravlo-matter | grep -qw dialout
echo "user: $(id ravlo-matter)"
systemd-analyze verify /lib/systemd/system/ravlo-matter@.service
cp /lib/systemd/system/ravlo-matter@.service "$work/ravlo-matter@hall.service"
systemd-analyze security --offline=yes "$work/ravlo-matter@hall.service" >"$out/matter-exposure.txt"
grep 'Overall exposure level' "$out/matter-exposure.txt"
echo "exposure table: $out/matter-exposure.txt"

echo "== the installed panel under Xvfb, against the installed simulator"
export RAVLO_PORTS_DIR=$work/ports XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$RAVLO_PORTS_DIR"
mkdir -m 700 "$XDG_RUNTIME_DIR"
/usr/bin/ravlo-sim --plain --motor 5:1@30 --limits 5:1=25,60 >"$work/sim.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^port ' "$work/sim.log" && break; sleep 0.1; done
grep '^port ' "$work/sim.log"
. scripts/lib/xvfb.sh
xvfb_start || { echo "no virtual display came up"; exit 1; }
/usr/bin/Ravlo_Motor_Control 2>"$out/panel-stderr.txt" &
pids+=($!)
shown=
for _ in $(seq 200); do
  if xdotool search --onlyvisible --name '^Ravlo_motor_control$' >/dev/null 2>&1; then
    shown=yes
    break
  fi
  sleep 0.05
done
if [ -z "$shown" ]; then
  echo "the installed panel showed no window"; cat "$out/panel-stderr.txt"; exit 1
fi
# As a user would: the simulator's port from the port list, receiver 5 from the ID list
# (channel 1 is chosen from the start); the panel then polls the motor and shows its position
# and stored limit points. Points are in the window's own coordinates.
window=$(xdotool search --onlyvisible --name '^Ravlo_motor_control$' | head -1)
click() {
  xdotool mousemove --window "$window" "$1" "$2" click 1
  sleep 0.5
}
click 564 100  # the port list's arrow
click 480 126  # its first row
click 255 100  # the ID list's arrow
click 120 223  # its row "5"
xdotool mousemove 1010 760
polled=
for _ in $(seq 100); do
  if grep -q 'receiver 5, channels 1: status query' "$work/sim.log"; then
    polled=yes
    break
  fi
  sleep 0.05
done
if [ -z "$polled" ]; then
  echo "the installed panel did not poll the simulator's motor"; cat "$work/sim.log"; exit 1
fi
sleep 1
import -window root "$out/installed-panel.png"
echo "screenshot of the installed panel: $out/installed-panel.png"
