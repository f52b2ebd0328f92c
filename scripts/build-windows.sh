#!/usr/bin/env bash
# The whole program for 64-bit Windows and its installer, built on this machine:
#   1. Qt for Windows (scripts/build-qt-mingw.sh; kept when already built);
#   2. the build tools for this machine (the picture packer), in BUILD/host;
#   3. the cross build with MinGW-w64 in BUILD/win, warnings as errors: Ravlo_Motor_Control.exe
#      (the window, its pictures, the manual window, icon and version resource) and ravlo.exe;
#   4. the installer, BUILD/win/ravlo-<version>-win64.exe (cpack -G NSIS).
# Usage: scripts/build-windows.sh [BUILD]      (default: build-windows)
# RAVLO_QT_MINGW_PREFIX: where Qt for Windows is (default /opt/ravlo-qt6-mingw).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${1:-build-windows}")
prefix=${RAVLO_QT_MINGW_PREFIX:-/opt/ravlo-qt6-mingw}
say() { echo "build-windows: $*"; }

bash scripts/install-deps.sh
bash scripts/build-qt-mingw.sh "$prefix"

say "the build tools for this machine, in $build/host"
cmake -S . -B "$build/host" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRAVLO_WITH_TESTS=OFF >/dev/null
cmake --build "$build/host" --target ravlo-picture-packer

say "the program for Windows, in $build/win"
cmake -S . -B "$build/win" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-w64.cmake -DRAVLO_QT_MINGW_PREFIX="$prefix" \
  -DRAVLO_HOST_TOOLS="$build/host/ui/pictures" -DRAVLO_WITH_TESTS=OFF -DRAVLO_WERROR=ON >/dev/null
cmake --build "$build/win" -j "$(nproc)"

say "the installer"
(cd "$build/win" && cpack -G NSIS >/dev/null)
installer=$(ls "$build"/win/ravlo-*-win64.exe)
say "$installer: $(du -h "$installer" | cut -f1)"
