#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test.
# Idempotent: it does nothing (and prints nothing) when all are present.
# Works as root or through sudo.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake pkg-config git ca-certificates
  clang libclang-rt-14-dev
  # Qt 5.15 modules
  qtbase5-dev qtbase5-dev-tools libqt5sql5-sqlite libqt5opengl5-dev
  qtdeclarative5-dev qtmultimedia5-dev libqt5multimedia5-plugins
  qtwebengine5-dev qtwebengine5-dev-tools libqt5webchannel5-dev
  # QML modules imported by the front end and the tests
  qml-module-qtquick2 qml-module-qtquick-window2 qml-module-qtquick-controls
  qml-module-qtquick-dialogs qml-module-qtquick-layouts
  qml-module-qtquick-localstorage qml-module-qtwebengine
  qml-module-qtwebchannel qml-module-qtmultimedia qml-module-qtgraphicaleffects
  # other libraries
  libquazip1-qt5-dev libusb-1.0-0-dev libqzxing-dev zlib1g-dev libsqlite3-dev
  # Xlib: the end-to-end test closes the window as a window manager would
  libx11-dev
  # media back end
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav
  # display for tests and the demo run, screenshots, archive tools for benchmarks
  xvfb xauth x11-utils xdotool imagemagick zip unzip
  # fonts and the software GL driver that the web engine renders with under Xvfb
  fonts-dejavu-core libgl1-mesa-dri
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || { echo "install-deps: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
  SUDO="sudo"
fi

echo "install-deps: installing ${#missing[@]} package(s): ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
