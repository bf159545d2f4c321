#!/usr/bin/env bash
# Installs the Debian 12 packages the project builds, tests and runs with; quick when all are present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config ccache
  qt6-base-dev qt6-svg-dev libqt6svg6 qt6-qpa-plugins
  libsecret-1-dev gnome-keyring dbus dbus-x11
  libcurl4-openssl-dev libcpp-httplib-dev libsimdjson-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev libjemalloc-dev
  clang libclang-rt-14-dev
  xvfb xauth x11-utils libxcb1-dev fonts-dejavu-core fonts-wqy-microhei fonts-noto-cjk fonts-noto-mono
  python3-dbusmock python3-gi trayer
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
