#!/usr/bin/env bash
# Installs the Debian packages the project needs (idempotent).
#   scripts/install-deps.sh           everything: build, tests, the Windows build, the browser
#   scripts/install-deps.sh --build   only what a Release build and its Debian package need
#   scripts/install-deps.sh --panel   what --build installs, and where there is no display the
#                                     virtual one the panel is shown on (Xvfb) and the screenshot
#                                     tool (ImageMagick's import)
set -euo pipefail

# The Release build (Qt, the daemon's libraries) and cpack's Debian package (file, gzip and
# dpkg-shlibdeps from build-essential's dpkg-dev).
packages=(
  build-essential cmake ninja-build pkg-config git file
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libcli11-dev nlohmann-json3-dev
  libmosquitto-dev libyaml-cpp-dev libsystemd-dev libcpp-httplib-dev
  # The page's pairing QR code for ravlo-matter.
  libqrencode-dev
)
mode=${1:-}
if [ "$mode" = --panel ]; then
  packages+=(fonts-liberation)
  if [ -z "${DISPLAY:-}" ]; then packages+=(xvfb xauth imagemagick); fi
elif [ "$mode" != --build ]; then
  packages+=(
    libgtest-dev googletest
    xvfb xauth imagemagick
    openbox xdotool x11-utils libxtst-dev
    fonts-liberation fonts-dejavu-core
    g++-mingw-w64-x86-64-posix
    # The Windows panel: its icon drawn from the SVG (rsvg-convert, ImageMagick), its
    # installer (NSIS); Qt for Windows is built from Debian's source with dpkg-dev.
    librsvg2-bin nsis dpkg-dev
    wine wine64 socat
    clang libclang-rt-dev clang-format
    ser2net iproute2
    mosquitto mosquitto-clients
    lintian desktop-file-utils man-db
    chromium
    # The page test reads the pairing QR code back from a screenshot.
    zbar-tools
    # The service's test boots a Debian system in a container (tests/install/systemd_boot.sh).
    systemd-container debootstrap
  )
  # The page's browser tests run puppeteer-core on Node.js. A Node.js of another source
  # (NodeSource's, which brings its own npm) is kept: Debian's npm would conflict with it.
  if ! command -v npm >/dev/null 2>&1; then
    packages+=(nodejs npm)
  fi
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
