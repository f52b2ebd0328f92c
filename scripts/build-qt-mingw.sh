#!/usr/bin/env bash
# Qt 6 for 64-bit Windows, cross-built here from Debian's own qt6-base source: the source
# package of the installed qt6-base-dev (fetched with apt's source fetch, through source lines
# made from this machine's own apt sources, in a folder of this script's; the system's apt
# configuration is not touched), built with MinGW-w64 (the POSIX-threads flavour) and
# Debian's own Qt host tools (moc, rcc, uic) through QT_HOST_PATH. Only what the panel uses:
# QtCore, QtGui, QtWidgets, QtTest (for the window tests), the Windows platform plugin and the
# Windows and Vista styles, as DLLs (Qt is LGPL: a user may replace them).
#
# Usage: scripts/build-qt-mingw.sh [PREFIX]
#   PREFIX defaults to $RAVLO_QT_MINGW_PREFIX, else /opt/ravlo-qt6-mingw. It must lie outside
#   the source tree. A PREFIX that already holds a build of the same source version made by
#   the same script is kept as it is (the run takes seconds).
# Prints the build's time and the prefix's size. Exit codes: 0 built or kept; 1 a step failed
# (the step and its log's last lines are printed); 2 wrong usage.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

say() { echo "build-qt-mingw: $*"; }
prefix=${1:-${RAVLO_QT_MINGW_PREFIX:-/opt/ravlo-qt6-mingw}}
case $prefix in
  /*) ;;
  *)
    say "the prefix must be an absolute path: $prefix"
    exit 2
    ;;
esac
case "$(realpath -m "$prefix")/" in
  "$top"/*)
    say "the prefix must lie outside the source tree: $prefix"
    exit 2
    ;;
esac

version=$(dpkg-query -W -f '${source:Version}' qt6-base-dev 2>/dev/null) || {
  say "qt6-base-dev is not installed (scripts/install-deps.sh installs it)"
  exit 1
}
# --- The build -----------------------------------------------------------------------------------
# The same compilers as the program's own toolchain file, but shared: Qt's DLLs stay
# replaceable. The features the panel does not use are off, which also keeps the build short.
# OpenGL stays on: the Windows platform plugin of 6.4 does not build without it. Tablet input
# is off: Debian's source leaves out the Wintab header it needs (its licence forbids changes).
features=(
  -DFEATURE_sql=OFF -DFEATURE_network=OFF -DFEATURE_xml=OFF -DFEATURE_dbus=OFF
  -DFEATURE_concurrent=OFF -DFEATURE_printsupport=OFF -DFEATURE_tabletevent=OFF
  -DFEATURE_opengl=ON
  -DFEATURE_testlib=ON -DFEATURE_vulkan=OFF -DFEATURE_accessibility=ON
  -DFEATURE_sql_sqlite=OFF -DFEATURE_zstd=OFF -DFEATURE_icu=OFF -DFEATURE_harfbuzz=ON
  -DFEATURE_system_harfbuzz=OFF -DFEATURE_system_zlib=OFF -DFEATURE_system_png=OFF
  -DFEATURE_system_jpeg=OFF -DFEATURE_system_freetype=OFF -DFEATURE_system_pcre2=OFF
  -DFEATURE_system_doubleconversion=OFF -DFEATURE_jpeg=ON -DFEATURE_gif=ON -DFEATURE_ico=ON
  -DFEATURE_directwrite=OFF -DFEATURE_directwrite3=OFF
)
configure=(
  -G Ninja
  -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON
  -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64
  -DCMAKE_C_COMPILER=x86_64-w64-mingw32-gcc-posix
  -DCMAKE_CXX_COMPILER=x86_64-w64-mingw32-g++-posix
  -DCMAKE_RC_COMPILER=x86_64-w64-mingw32-windres
  -DCMAKE_FIND_ROOT_PATH=/usr/x86_64-w64-mingw32
  -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY
  -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY
  -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
  -DCMAKE_INSTALL_PREFIX="$prefix"
  -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF
  -DQT_GENERATE_SBOM=OFF "${features[@]}"
)

# What makes a build the same: the source version and the configuration.
stamp="qt6-base $version; $(printf '%s\n' "${configure[@]}" | sha256sum | cut -d' ' -f1)"
if [ "$(cat "$prefix/ravlo-build-stamp" 2>/dev/null)" = "$stamp" ]; then
  say "kept: $prefix holds qt6-base $version built with this configuration ($(du -sh "$prefix" | cut -f1))"
  exit 0
fi

start=$(date +%s)
# The work folder outlives a failed run, so that the next run goes on from where the build
# stopped; it is removed once the build is installed.
work=${RAVLO_QT_MINGW_WORK:-/var/tmp/ravlo-qt6-mingw-build}/$version
mkdir -p "$work"
log=$work/step.log
# Runs one step with its output in the log; on failure names the step and shows the errors
# and the log's end.
step() {
  local name=$1
  shift
  say "$name"
  if ! "$@" >"$log" 2>&1; then
    grep -E -A3 '^FAILED:|error:|Error' "$log" | head -60 | sed 's/^/    /'
    echo "    ..."
    tail -10 "$log" | sed 's/^/    /'
    say "failed: $name (the whole log: $log; the work folder $work is kept for the next run)"
    exit 1
  fi
}

# --- The source: deb-src lines made from the machine's own deb lines ---------------------------
fetch_source() {
  rm -rf "$work/apt" "$work/src" "$work/qtbase"
  local apt_dir=$work/apt f
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    sed 's/^Types:.*/Types: deb-src/' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    sed -n 's/^deb\s/deb-src /p' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
  done
  local apt_options=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
    -o "Dir::State::Lists=$apt_dir/lists" -o "APT::Sandbox::User=root")
  step "apt's source lists" apt-get "${apt_options[@]}" update
  mkdir "$work/src"
  (cd "$work/src" && step "apt-get source qt6-base=$version" \
    apt-get "${apt_options[@]}" source --download-only "qt6-base=$version")
  local dsc
  dsc=$(ls "$work"/src/*.dsc)
  step "dpkg-source -x $(basename "$dsc")" dpkg-source -x "$dsc" "$work/qtbase"
  touch "$work/qtbase/.ravlo-unpacked"
}
[ -e "$work/qtbase/.ravlo-unpacked" ] || fetch_source

# A build folder configured otherwise starts from a new cache (what it built is kept where
# the flags allow).
if [ "$(cat "$work/build/.ravlo-configure-stamp" 2>/dev/null)" != "$stamp" ]; then
  rm -f "$work/build/CMakeCache.txt"
fi
step "configure (cmake)" cmake -S "$work/qtbase" -B "$work/build" "${configure[@]}"
printf '%s\n' "$stamp" >"$work/build/.ravlo-configure-stamp"
step "build ($(nproc) jobs)" cmake --build "$work/build" -j "$(nproc)" -- -k 0
rm -rf "$prefix"
step "install into $prefix" cmake --install "$work/build"
# The licence texts travel with the DLLs.
mkdir -p "$prefix/licenses"
cp "$work"/qtbase/LICENSES/* "$prefix/licenses/" 2>/dev/null || true
cp "$work/qtbase/debian/copyright" "$prefix/licenses/debian-copyright"
printf '%s\n' "$stamp" >"$prefix/ravlo-build-stamp"
rm -rf "$work"
say "built qt6-base $version in $(($(date +%s) - start)) s; $prefix holds $(du -sh "$prefix" | cut -f1)"
