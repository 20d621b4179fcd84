#!/usr/bin/env bash
# Makes the pictures of the README and the user guide (docs/): the main window, panel 0 with Ch1
# logging and Ch2 monitoring, and the statistics window of Ch3 monitoring a 3 kHz input (3333 and
# 3334 timer ticks apart at the 100 ns base, so that its histogram, trend and Allan deviation show
# something), on virtual units, driven under Xvfb as a user would drive it. Also leaves the log file
# of that run in docs/ as the user guide's example. Builds first if needed.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default

export PELCOR_VIRTUAL_UNITS="0:100/10/3000,2"
unset DISPLAY
work="$(mktemp -d)"
source scripts/lib/desktop.sh
trap 'desktop_stop; rm -rf "$work"' EXIT

desktop_start "$work/Xvfb.log"
desktop_run "$root/build/default/bin/PelcorPanel" "$work/PelcorPanel.log"
main_window="$(desktop_window 'PELCOR-Zアプリケーション')"
[ -n "$main_window" ] || { cat "$work/PelcorPanel.log" >&2; exit 1; }
sleep 1
import -window "$main_window" docs/main_window.png

panel="$(desktop_open_panel "$main_window" 0)"
[ -n "$panel" ] || { echo "panel 0 did not open" >&2; exit 1; }
sleep 0.5

# "保存ファイル指定", then the save dialog: type a name and confirm.
desktop_click_panel "$panel" save
dialog=""
for _ in $(seq 50); do
  dialog="$(xdotool search --onlyvisible --class PelcorPanel 2>/dev/null | grep -vx -e "$main_window" -e "$panel" | head -n 1 || true)"
  [ -n "$dialog" ] && break
  sleep 0.2
done
[ -n "$dialog" ] || { echo "the save dialog did not open" >&2; exit 1; }
sleep 0.5
xdotool windowfocus --sync "$dialog" 2>/dev/null || true
xdotool type --delay 20 "$work/run"
xdotool key Return
sleep 1

desktop_click_panel "$panel" log 1
desktop_click_panel "$panel" monitor 2
sleep 3
import -window "$panel" docs/unit_panel_logging.png
desktop_click_panel "$panel" log 1  # now "ログ停止"
sleep 0.5

# The statistics window opens over the panel: nothing on the panel is clicked after it.
desktop_click_panel "$panel" monitor 3
desktop_click_panel "$panel" stats 3
statistics="$(desktop_window 'PELCOR-Z  ID = 0  Ch3 統計')"
[ -n "$statistics" ] || { echo "the statistics window did not open" >&2; exit 1; }
sleep 5  # figures of about 15000 intervals, and every plot drawn again since
import -window "$statistics" docs/statistics_window.png
desktop_close_program

log="$work/run_CH1_001.dat"
[ -f "$log" ] || { echo "no log file $log" >&2; ls "$work" >&2; exit 1; }
head -n 9 "$log" >docs/example_run_CH1_001.dat
echo "docs/main_window.png, docs/unit_panel_logging.png, docs/statistics_window.png and docs/example_run_CH1_001.dat written"
