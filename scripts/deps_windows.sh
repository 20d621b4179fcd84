#!/usr/bin/env bash
# Installs what the Windows test step needs on Debian 12: the MinGW-w64 cross compiler (posix
# thread model), wine, GoogleTest's sources, CLI11's and Asio's headers (the command's options and
# its network instrument), a virtual
# display with the tools that click through the program's windows and a Japanese font, NSIS for the installer, Debian's own Qt tools (the cross
# build of the program runs them), and a Japanese locale under which wine's ANSI code page is 932
# (the log files are also tested there). Does nothing when everything is there already.
set -euo pipefail
packages=(
  cmake ninja-build
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64
  googletest libcli11-dev libasio-dev
  xvfb xauth xdotool imagemagick fonts-ipafont-gothic
  nsis
  qt6-base-dev qt6-base-dev-tools
  locales
)
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if ! locale -a 2>/dev/null | grep -qix 'ja_JP.utf8'; then
  echo "Generating the locale ja_JP.UTF-8"
  "${sudo_cmd[@]}" localedef -i ja_JP -f UTF-8 ja_JP.UTF-8
fi
