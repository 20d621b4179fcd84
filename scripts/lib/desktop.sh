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

# Centres of the program's controls in twips within their window, as the windows lay them out:
# the main window's "ID=n Open" buttons, and in a panel "保存ファイル指定" and each channel's
# "モニタ開始", "ログ開始" and "統計" (the channel sections stand 2640 twips apart).
desktop_open_button_twips() {
  case "$1" in
    0) echo "1567 727" ;;
    1) echo "3847 727" ;;
    2) echo "1567 1567" ;;
    3) echo "3847 1567" ;;
  esac
}
desktop_panel_control_twips() {
  case "$1" in
    save) echo "11407 487" ;;
    monitor) echo "4147 $((547 + 2640 * ($2 - 1)))" ;;
    log) echo "4147 $((1147 + 2640 * ($2 - 1)))" ;;
    stats) echo "9787 $((2107 + 2640 * ($2 - 1)))" ;;
  esac
}

# Opens the panel of unit $2 from main window $1 with clicks on its button and prints the panel's
# window id (nothing when it did not open within about 20 s).
desktop_open_panel() {
  local panel=""
  for _ in $(seq 10); do
    desktop_click_twips "$1" $(desktop_open_button_twips "$2")
    panel="$(desktop_window "PELCOR-Z  ID = $2  Panel" 2)"
    [ -n "$panel" ] && break
  done
  echo "$panel"
}

# Clicks a panel control (save, or monitor/log/stats with a channel 1..3), then moves the pointer out of
# the way: a message box that opens where the pointer rests was seen to take the click as its answer.
desktop_click_panel() {
  desktop_click_twips "$1" $(desktop_panel_control_twips "$2" "${3:-1}")
  xdotool mousemove 1270 1010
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
