#!/usr/bin/env bash
# Installs what the Windows test step needs on Debian 12: the MinGW-w64 cross compiler (posix
# thread model), wine, GoogleTest's sources, CLI11's and Asio's headers (the command's options and
# its network instrument), a virtual
# display with the tools that click through the program's windows and a Japanese font, NSIS for the installer, Debian's own Qt tools (the cross
# build of the program runs them), and a Japanese locale under which wine's ANSI code page is 932
# (the log files are also tested there). Does nothing when everything is there already.
#
# Wine's preloader is only suggested by Debian's wine64, but without it a program's start under
# wine fails now and then, silently under WINEDEBUG=-all and with exit status 1 ("failed to map the
# shared user data": the address the preloader would have held for it was taken by a random
# mapping). Here one start in about 1500 failed that way, enough to fail a test step now and then.
set -euo pipefail
packages=(
  cmake ninja-build
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64 wine64-preloader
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
