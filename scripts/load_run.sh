#!/usr/bin/env bash
# The load run: virtual units feed N channels at one input rate (default all twelve at 4000 Hz), on
# the real event loop with the real 100 ms timers, once logging (until every list stops itself at
# 32767 lines: about 8.2 s at 4000 Hz) and once monitoring (8 s), at each delay per USB transfer
# (PELCOR_VIRTUAL_LATENCY_US, default 0, 250 and 1000 us), every run repeated (default twice) because
# a shared machine makes the figures vary. Each run prints its full report; a table of all runs ends
# the output: the GUI thread's load, its longest single event, the longest wait of an event posted
# from outside (what a click would wait at most), FIFO overflows and captures the units dropped,
# exact files (log) or right values shown (monitor), and the memory.
#
#   scripts/load_run.sh [--channels N] [--rate HZ] [--latencies "0 250 1000"] [--modes "log monitor"]
#                       [--repeat 2] [--seconds 8] [--realtime] [--stats-windows] [--build build/load-run]
#
# --realtime runs the program (not the build) at real-time priority (chrt -f 10, needs root or
# CAP_SYS_NICE), so that other work on a shared machine does not take the CPU from the GUI thread:
# the figures then stand for a PC that runs nothing else. The program sleeps through its transfers
# and uses a few per cent of one core.
#
# --stats-windows opens the statistics window of every running channel before its start: the
# figures and plots are drawn at every tick besides the lists, and the run checks what they show.
#
# HZ must divide 10000000 (whole 100 ns ticks per interval). The default run takes about two minutes
# after the build. Exits non-zero when a run did not complete or showed wrong data with no capture
# lost; loss under load is reported, not failed.
set -euo pipefail
cd "$(dirname "$0")/.."

channels=12
rate=4000
latencies="0 250 1000"
modes="log monitor"
repeat=2
seconds=8
build=build/load-run
launcher=()
load_run_options=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --channels) channels="$2" ;;
    --rate) rate="$2" ;;
    --latencies) latencies="$2" ;;
    --modes) modes="$2" ;;
    --repeat) repeat="$2" ;;
    --seconds) seconds="$2" ;;
    --build) build="$2" ;;
    --realtime)
      launcher=(chrt -f 10)
      shift
      continue
      ;;
    --stats-windows)
      load_run_options+=(--stats-windows)
      shift
      continue
      ;;
    *)
      sed -n '2,24p' "$0" >&2
      exit 2
      ;;
  esac
  shift 2
done

scripts/deps.sh
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELCOR_BUILD_TESTS=OFF -DPELCOR_WITH_UMOCKDEV=OFF
fi
cmake --build "$build" --target load_run stall_probe -j"$(nproc)"

export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
unset PELCOR_VIRTUAL_UNITS  # the program plugs its own units
summaries=()
status=0
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
for round in $(seq "$repeat"); do
  for latency in $latencies; do
    for mode in $modes; do
      echo
      echo "=== round $round: $mode, $latency us per transfer"
      # The machine's own stalls meanwhile, at the same priority: what no pacing of the readers avoids.
      probe_seconds=$seconds
      [[ $mode == log ]] && probe_seconds=$(awk -v r="$rate" 'BEGIN { printf "%.1f", 32767 / r + 1 }')
      probe="$(mktemp)"
      "${launcher[@]}" "$build/bin/stall_probe" --seconds "$probe_seconds" >"$probe" &
      out="$(PELCOR_VIRTUAL_LATENCY_US="$latency" "${launcher[@]}" "$build/bin/load_run" --mode "$mode" --channels "$channels" \
        --rate "$rate" --seconds "$seconds" "${load_run_options[@]}" 2>&1)" || status=1
      wait
      stall="$(sed -n 's/.*worst_ms=\([0-9.]*\).*/\1/p' "$probe")"
      echo "machine: $(cat "$probe")"
      rm -f "$probe"
      grep -v '^summary ' <<<"$out" || true
      summaries+=("$(grep '^summary ' <<<"$out" || echo "summary mode=$mode latency_us=$latency complete=no") stall_ms=${stall:-?}")
    done
  done
done
echo
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo
echo "$channels channels at $rate Hz${launcher[*]:+ (real-time priority)}${load_run_options[*]:+, every statistics window open}, every run (GUI: the GUI thread's load in all events; event: its"
echo "longest single event; wait: the longest an event posted from outside waited; gap: the longest"
echo "time between two ticks of one channel; right: exact files or right values shown; stall: the"
echo "latest wake-up of a thread that only sleeps 1 ms at a time, beside the run):"
printf '%s\n' "${summaries[@]}" | sort -s -t' ' -k2,2 -k3,3V | awk '
  BEGIN {
    printf "%-8s %6s %7s %9s %8s %7s %9s %8s %-15s %7s %8s %8s\n", "mode", "us", "GUI %", "event ms",
      "wait ms", "gap ms", "overflow", "dropped", "right", "RSS MB", "lossless", "stall ms"
  }
  {
    delete f
    for (i = 2; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
    if (f["complete"] != "yes") { printf "%-8s %6s   (did not complete)\n", f["mode"], f["latency_us"]; next }
    printf "%-8s %6s %7s %9s %8s %7s %9s %8s %-15s %7s %8s %8s\n", f["mode"], f["latency_us"], f["gui_pct"],
      f["longest_event_ms"], f["longest_wait_ms"], f["longest_gap_ms"], f["overflow_labels"], f["dropped"],
      f["right"], f["rss_mb"], f["lossless"], f["stall_ms"]
  }'
exit "$status"
