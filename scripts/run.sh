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
cmake --preset default -G Ninja
cmake --build --preset default

export PELCOR_VIRTUAL_UNITS="${PELCOR_VIRTUAL_UNITS-0,2}"
program="$root/build/default/bin/PelcorPanel"

if [ -n "${DISPLAY:-}" ]; then
  exec "$program"
fi

shots="$root/build/screenshots"
mkdir -p "$shots"
log="$shots/PelcorPanel.log"

display=99
while [ -e "/tmp/.X${display}-lock" ] || [ -e "/tmp/.X11-unix/X${display}" ]; do
  display=$((display + 1))
done
export DISPLAY=":${display}"

xvfb_pid=""
app_pid=""
cleanup() {
  if [ -n "$app_pid" ] && kill -0 "$app_pid" 2>/dev/null; then kill -KILL "$app_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill -TERM "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT

Xvfb "$DISPLAY" -screen 0 1280x1024x24 -nolisten tcp >"$shots/Xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  xdotool getmouselocation >/dev/null 2>&1 && break
  sleep 0.1
done

"$program" >"$log" 2>&1 &
app_pid=$!

main_window="$(timeout 30 xdotool search --sync --name '^PELCOR-Zアプリケーション$' | head -n 1 || true)"
if [ -z "$main_window" ]; then
  echo "The main window did not appear; the program said:" >&2
  cat "$log" >&2
  exit 1
fi
sleep 1  # the first paint, and the discovery tick that enables the buttons of the plugged units
import -window "$main_window" "$shots/main_window.png"

# "ID=0 Open" stands at 600, 480 twips, 1935 x 495: its middle is near (104, 48) at 96 DPI.
panel=""
for _ in $(seq 10); do
  xdotool mousemove --window "$main_window" 104 48 click 1
  panel="$(timeout 2 xdotool search --sync --onlyvisible --name '^PELCOR-Z  ID = 0  Panel$' | head -n 1 || true)"
  [ -n "$panel" ] && break
done
if [ -z "$panel" ]; then
  echo "The panel of unit 0 did not open (is a unit with ID 0 in PELCOR_VIRTUAL_UNITS?)" >&2
  exit 1
fi
sleep 1
import -window "$panel" "$shots/unit_panel_0.png"

echo "Main window: $shots/main_window.png"
echo "Unit panel 0: $shots/unit_panel_0.png"

# SIGTERM closes the main window as the user would: panels unloaded, connection closed.
kill -TERM "$app_pid"
status=0
for _ in $(seq 100); do
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$app_pid" 2>/dev/null; then
  echo "PelcorPanel did not close; killing it" >&2
  exit 1
fi
wait "$app_pid" || status=$?
app_pid=""
echo "PelcorPanel closed with status $status"
exit "$status"
