# Helpers for looking at PelcorPanel on a virtual X display (Xvfb), sourced by the scripts that take
# screenshots. Needs xdotool and ImageMagick's import (scripts/deps.sh installs them).

desktop_xvfb_pid=""
desktop_app_pid=""

# Starts Xvfb on the first free display from :99 and exports DISPLAY. $1: where its log goes.
desktop_start() {
  local display=99
  while [ -e "/tmp/.X${display}-lock" ] || [ -e "/tmp/.X11-unix/X${display}" ]; do
    display=$((display + 1))
  done
  export DISPLAY=":${display}"
  Xvfb "$DISPLAY" -screen 0 1280x1024x24 -nolisten tcp >"$1" 2>&1 &
  desktop_xvfb_pid=$!
  for _ in $(seq 100); do
    xdotool getmouselocation >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "Xvfb did not start on $DISPLAY" >&2
  return 1
}

# Starts the program in the background. $1: program, $2: its log.
desktop_run() {
  "$1" >"$2" 2>&1 &
  desktop_app_pid=$!
}

# Prints the id of the visible window whose title is exactly $1, waiting up to $2 seconds.
desktop_window() {
  timeout "${2:-30}" xdotool search --sync --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1 || true
}

# Clicks at a point given in twips within the client area of window $1 (96 DPI: 15 twips a pixel).
desktop_click_twips() {
  xdotool mousemove --window "$1" $(($2 / 15)) $(($3 / 15)) click 1
}

# Closes the program as a user would (SIGTERM closes its main window) and waits for it; prints its
# exit status. Kills it if it does not end within 10 s.
desktop_close_program() {
  [ -n "$desktop_app_pid" ] || return 0
  kill -TERM "$desktop_app_pid" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$desktop_app_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$desktop_app_pid" 2>/dev/null; then
    echo "PelcorPanel did not close; killing it" >&2
    kill -KILL "$desktop_app_pid" 2>/dev/null || true
  fi
  local status=0
  wait "$desktop_app_pid" || status=$?
  desktop_app_pid=""
  return "$status"
}

desktop_stop() {
  if [ -n "$desktop_app_pid" ] && kill -0 "$desktop_app_pid" 2>/dev/null; then
    kill -KILL "$desktop_app_pid" 2>/dev/null || true
  fi
  if [ -n "$desktop_xvfb_pid" ]; then
    kill -TERM "$desktop_xvfb_pid" 2>/dev/null || true
    wait "$desktop_xvfb_pid" 2>/dev/null || true
    desktop_xvfb_pid=""
  fi
}
