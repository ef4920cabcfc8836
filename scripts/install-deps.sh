#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the application need.
# Idempotent: packages already present are skipped.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ lld ccache pkg-config
  qt6-base-dev qt6-declarative-dev qt6-tools-dev qt6-svg-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-templates qml6-module-qtquick-window qml6-module-qtquick-dialogs
  qml6-module-qtquick-shapes qml6-module-qtqml-workerscript qml6-module-qttest
  qml6-module-qtqml-models qml6-module-qt-labs-platform qml6-module-qt-labs-folderlistmodel
  qt6-qpa-plugins qt6-translations-l10n qt6-l10n-tools
  qcoro-qt6-dev
  libsqlitecpp-dev libsqlite3-dev sqlite3
  nlohmann-json3-dev libvalijson-dev libsimdjson-dev
  libssl-dev libzip-dev zlib1g-dev libcmark-gfm-dev libcmark-gfm-extensions-dev
  fonts-katex fonts-noto-cjk
  qt6-multimedia-dev gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  libmp3lame-dev ffmpeg
  qtkeychain-qt6-dev
  libcurl4-openssl-dev
  libcpp-httplib-dev libbenchmark-dev tinyproxy
  time zip unzip
  python3 python3-cryptography python3-cryptography-vectors
  xvfb xauth libxtst6
  pulseaudio pulseaudio-utils
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
