#!/usr/bin/env bash
# PelcorPanel.exe under wine, on a display, as a user on Windows meets it, in wine's default locale
# (not Japanese):
#   1. it starts on virtual units; the main window and the panel of unit 0 appear with their
#      captions; a save file is chosen in the system's dialog (in a folder whose name is not ASCII);
#      Ch1 logs a 100 Hz input; closing the main window ends the program with status 0, and the
#      log file is complete and exact: four CP932 header lines, then 0.0100000 s per line, CR LF;
#   2. the end of the Windows session (wineboot --end-session) while Ch1 logs leaves the next log
#      file complete in the same way.
#   panel_under_wine.sh BIN_DIR WORK_DIR CLOSE_WINDOW_EXE
# BIN_DIR holds PelcorPanel.exe laid out to run; WORK_DIR is emptied; CLOSE_WINDOW_EXE closes a
# window by its caption (close_window.cpp). Needs DISPLAY (an X display
# that the wine server was started on, as scripts/windows_test.sh does); exits 77 (skipped) without.
set -euo pipefail
bin="$(cd "$1" && pwd)"
work="$2"
close_window="$3"
here="$(cd "$(dirname "$0")" && pwd)"
if [ -z "${DISPLAY:-}" ]; then
  echo "no DISPLAY: run through scripts/test.sh windows, which gives this step a virtual display"
  exit 77
fi
# shellcheck source=../../scripts/lib/desktop.sh
source "$here/../../scripts/lib/desktop.sh"
export WINEPREFIX="${WINEPREFIX:-$here/../../build/wine}" WINEDEBUG="${WINEDEBUG:--all}"
# Wine's default locale (English, ANSI code page 1252): whatever the machine's is set to must not
# make it 932. UTF-8 for the names of Linux files.
unset LC_ALL LC_CTYPE LC_MESSAGES LANGUAGE
export LANG=C.UTF-8

rm -rf "$work"
folder="$work/測定ü"  # the save dialog starts in the program's working folder
mkdir -p "$folder"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
shot() { import -window root "$work/$1.png" 2>/dev/null || true; }

# What every complete log file of a 100 Hz Ch1 run at the default settings holds, in CP932.
printf '基準タイマー = 100ns\r\n分周器 = 1/1\r\n入力エッジ = 立ち上がり\r\n' | iconv -f UTF-8 -t CP932 >"$work/header.expected"
printf '0時間0分0.0100000秒\r\n' | iconv -f UTF-8 -t CP932 >"$work/line.expected"

# Checks the log file $1 of a run that lasted at least a second.
check_log_file() {
  local file="$1" name
  name="$(basename "$file")"
  [ -f "$file" ] || {
    fail "$name was not written"
    return
  }
  local lines
  lines="$(wc -l <"$file")"
  [ "$(tail -c 2 "$file" | od -An -tx1 | tr -d ' ')" = 0d0a ] || fail "$name does not end with CR LF"
  [ "$(grep -c -v $'\r$' "$file" || true)" = 0 ] || fail "$name has a line without CR before its LF"
  head -n 1 "$file" | grep -Eq $'^[A-Z][a-z]{2}-[0-3][0-9] 20[0-9]{2} (0[1-9]|1[0-2]):[0-5][0-9]:[0-5][0-9] (AM|PM)\r$' ||
    fail "$name line 1 is not a start time: $(head -n 1 "$file" | od -c | head -n 2)"
  sed -n 2,4p "$file" | cmp -s - "$work/header.expected" ||
    fail "$name header lines 2 to 4 are not the CP932 bytes expected: $(sed -n 2,4p "$file" | od -An -tx1 | head -n 3)"
  # The first data line is measured from timer value 0 at the run's start; every later one is 10 ms.
  sed -n 5p "$file" | iconv -f CP932 -t UTF-8 | grep -Eq $'^0時間0分[0-9]+\\.[0-9]{7}秒\r$' ||
    fail "$name line 5 is not an interval: $(sed -n 5p "$file" | od -An -tx1)"
  [ "$lines" -ge 105 ] || fail "$name holds $lines lines, fewer than a second of 100 Hz"
  tail -n +6 "$file" | sort -u | cmp -s - "$work/line.expected" ||
    fail "$name data lines differ from 0.0100000 s: $(tail -n +6 "$file" | sort | uniq -c | head -n 3)"
  echo "$name: $lines lines, $(wc -c <"$file") bytes"
}

# Starts the program in $folder; sets desktop_app_pid.
start_program() {
  (cd "$folder" && PELCOR_VIRTUAL_UNITS="0:100/10/20000,2" PELCOR_VIRTUAL_LATENCY_US= \
    exec wine "$bin/PelcorPanel.exe") >>"$work/program.log" 2>&1 &
  desktop_app_pid=$!
}

# Waits up to $2 seconds for the program $1 to end and sets program_status to its exit status
# (empty while it runs).
wait_program() {
  program_status=""
  for _ in $(seq $(($2 * 10))); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$1" 2>/dev/null && return 0
  program_status=0
  wait "$1" 2>/dev/null || program_status=$?
}

# The system's save dialog: the one visible window without a caption that is neither the screen's
# root nor one of wine's 1x1 helper windows.
save_dialog() {
  local w
  for w in $(xdotool search --onlyvisible --name '^$' 2>/dev/null); do
    xdotool getwindowgeometry "$w" 2>/dev/null | grep -Eq 'Geometry: ([2-9][0-9]{2})x' && echo "$w" && return
  done
  true
}

# Opens the panel of unit 0, chooses the save file "run" in the dialog and starts logging Ch1; prints
# the panel's window id. $1: the main window.
open_panel_and_log() {
  local panel dialog=""
  panel="$(desktop_open_panel "$1" 0)"
  [ -n "$panel" ] || return 1
  desktop_click_panel "$panel" save
  for _ in $(seq 100); do
    dialog="$(save_dialog)"
    [ -n "$dialog" ] && break
    sleep 0.2
  done
  [ -n "$dialog" ] || {
    echo "the save dialog did not open" >&2
    return 1
  }
  # Wine's dialog: the file name field is at (426, 444) within it; typing there, then Enter.
  xdotool mousemove --window "$dialog" 426 444 click 1
  sleep 0.3
  xdotool type --delay 30 run
  sleep 0.5
  xdotool key Return
  for _ in $(seq 150); do
    [ "$(save_dialog)" = "$dialog" ] || break
    sleep 0.2
  done
  desktop_click_panel "$panel" log 1
  echo "$panel"
}

# Waits for the log file $1 to appear, then lets the run go on for 2 s.
let_it_log() {
  for _ in $(seq 100); do
    [ -f "$1" ] && break
    sleep 0.1
  done
  sleep 2
}

# ---- 1. start, windows, a log run, closing the main window ----
start_program
main="$(desktop_window "PELCOR-Zアプリケーション" 90)"
if [ -z "$main" ]; then
  shot no_main_window
  fail "the main window \"PELCOR-Zアプリケーション\" did not appear"
  desktop_stop
  cat "$work/program.log"
  exit 1
fi
sleep 1  # the first discovery ticks enable the buttons of units 0 and 2
shot main_window
if ! panel="$(open_panel_and_log "$main")" || [ -z "$panel" ]; then
  shot no_panel
  fail "the panel \"PELCOR-Z  ID = 0  Panel\" did not open, or no save file was chosen"
  desktop_stop
  exit 1
fi
file1="$folder/run_CH1_001.dat"
let_it_log "$file1"
shot panel_logging
# Closing the main window as its close button does (the panel in front of it keeps the keyboard).
wine "$close_window" "PELCOR-Zアプリケーション" </dev/null || fail "close_window found no main window"
wait_program "$desktop_app_pid" 30
if [ -z "$program_status" ]; then
  fail "the program did not end within 30 s of closing its main window"
  shot not_closed
  desktop_stop
else
  [ "$program_status" = 0 ] || fail "the program ended with status $program_status, not 0"
fi
desktop_app_pid=""
check_log_file "$file1"
others="$(find "$folder" -type f ! -name run_CH1_001.dat | wc -l)"
[ "$others" = 0 ] || fail "other files than run_CH1_001.dat were written: $(ls "$folder")"

# ---- 2. the end of the session while Ch1 logs ----
start_program
main="$(desktop_window "PELCOR-Zアプリケーション" 90)"
if [ -n "$main" ] && sleep 1 && panel="$(open_panel_and_log "$main")" && [ -n "$panel" ]; then
  file2="$folder/run_CH1_002.dat"
  let_it_log "$file2"
  # Windows (and wine) end a program right after it has handled WM_ENDSESSION.
  wine wineboot --end-session </dev/null >/dev/null 2>&1 || true
  wait_program "$desktop_app_pid" 30
  [ -n "$program_status" ] || fail "the program did not end with the session"
  check_log_file "$file2"
else
  shot session_start
  fail "the second start did not reach logging"
fi
desktop_stop

if [ "$failures" -gt 0 ]; then
  echo "program output:"
  cat "$work/program.log"
  exit 1
fi
echo "PelcorPanel under wine: both runs complete; screenshots in $work"
