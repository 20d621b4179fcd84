#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need (Debian 12). Does nothing
# when they are all there already.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config file clang-format
  qt6-base-dev libgl-dev libxcb1-dev libqcustomplot-dev
  libusb-1.0-0-dev libsystemd-dev umockdev libumockdev-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev libasio-dev
  xvfb xauth xdotool fonts-ipafont-gothic imagemagick
  dpkg-dev fakeroot lintian man-db bash-completion desktop-file-utils appstream
  python3 python3-numpy python3-pytest python3-setuptools python3-wheel python3-venv python3-pip
  python3-pyvisa-py python3-pymeasure lxi-tools mypy
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "Installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
