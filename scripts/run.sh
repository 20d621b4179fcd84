#!/usr/bin/env bash
# Installs what is missing, builds, and starts PelcorPanel on virtual units (IDs 0 and 2 unless
# PELCOR_VIRTUAL_UNITS says otherwise).
#
# With a display the program simply runs there. Without one it runs under Xvfb for a look: the
# script screenshots the main window, opens the panel of unit 0, screenshots it, closes the program
# and says where the pictures are (build/screenshots/).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

scripts/deps.sh
cmake --preset default
cmake --build --preset default

export PELCOR_VIRTUAL_UNITS="${PELCOR_VIRTUAL_UNITS-0,2}"
program="$root/build/default/bin/PelcorPanel"

if [ -n "${DISPLAY:-}" ]; then
  exec "$program"
fi

shots="$root/build/screenshots"
mkdir -p "$shots"
log="$shots/PelcorPanel.log"
source scripts/lib/desktop.sh
trap desktop_stop EXIT

desktop_start "$shots/Xvfb.log"
desktop_run "$program" "$log"

main_window="$(desktop_window 'PELCOR-Zアプリケーション')"
if [ -z "$main_window" ]; then
  echo "The main window did not appear; the program said:" >&2
  cat "$log" >&2
  exit 1
fi
sleep 1  # the first paint, and the discovery tick that enables the buttons of the plugged units
import -window "$main_window" "$shots/main_window.png"

panel="$(desktop_open_panel "$main_window" 0)"
if [ -z "$panel" ]; then
  echo "The panel of unit 0 did not open (is a unit with ID 0 in PELCOR_VIRTUAL_UNITS?)" >&2
  exit 1
fi
sleep 1
import -window "$panel" "$shots/unit_panel_0.png"

echo "Main window: $shots/main_window.png"
echo "Unit panel 0: $shots/unit_panel_0.png"

status=0
desktop_close_program || status=$?
echo "PelcorPanel closed with status $status"
exit "$status"
