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
#                       [--stats-windows] [--repeat 2] [--seconds 8] [--build build/load-run]
#                       [--realtime] [--busy N] [--user NAME]
#
# --realtime, --busy, --user, --build, --repeat and --seconds are the flags every load run takes
# (scripts/lib/load_run.sh): --realtime runs the program (not the build) and the stall probe at
# real-time priority (chrt -f 10, needs root or CAP_SYS_NICE), so that other work on a shared
# machine does not take the CPU from the GUI thread; --busy N keeps N busy loops running beside;
# --user NAME runs the program and the probe as that user. The program sleeps through its
# transfers and uses a few per cent of one core.
#
# --stats-windows opens the statistics window of every running channel before its start: the
# figures and plots are drawn at every tick besides the lists, and the run checks what they show.
#
# HZ must divide 10000000 (whole 100 ns ticks per interval). The default run takes about two minutes
# after the build. Exits non-zero when a run did not complete or showed wrong data with no capture
# lost; loss under load is reported, not failed.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/lib/load_run.sh

channels=12
rate=4000
latencies="0 250 1000"
modes="log monitor"
load_run_options=()
usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d' >&2
  exit 2
}
while [[ $# -gt 0 ]]; do
  case "$1" in
    --channels) channels="$2" ;;
    --rate) rate="$2" ;;
    --latencies) latencies="$2" ;;
    --modes) modes="$2" ;;
    --stats-windows)
      load_run_options+=(--stats-windows)
      shift
      continue
      ;;
    *)
      lr_option "$@" || usage
      shift "$lr_taken"
      continue
      ;;
  esac
  shift 2
done
build="${lr_build:-build/load-run}"
repeat="${lr_repeat:-2}"
seconds="${lr_seconds:-8}"

scripts/deps.sh
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELCOR_BUILD_TESTS=OFF -DPELCOR_WITH_UMOCKDEV=OFF
fi
cmake --build "$build" --target load_run stall_probe -j"$(nproc)"
STALL_PROBE="$build/bin/stall_probe"
trap lr_end EXIT
lr_begin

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
      # The machine's own stalls meanwhile, at the readers' scheduling: what no pacing of theirs avoids.
      probe_seconds=$seconds
      [[ $mode == log ]] && probe_seconds=$(awk -v r="$rate" 'BEGIN { printf "%.1f", 32767 / r + 1 }')
      lr_probe_start "$probe_seconds"
      out="$(PELCOR_VIRTUAL_LATENCY_US="$latency" lr_run "$build/bin/load_run" --mode "$mode" --channels "$channels" \
        --rate "$rate" --seconds "$seconds" "${load_run_options[@]}" 2>&1)" || status=1
      lr_probe_wait
      echo "machine: $lr_probe_line; $(lr_conditions)"
      grep -v '^summary ' <<<"$out" || true
      summaries+=("$(grep '^summary ' <<<"$out" || echo "summary mode=$mode latency_us=$latency complete=no") stall_ms=$lr_stall_ms load=$(cut -d' ' -f1 /proc/loadavg)")
    done
  done
done
echo
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo
echo "$channels channels at $rate Hz${load_run_options[*]:+, every statistics window open}; $(lr_conditions | sed 's/, load .*//')"
echo "every run (GUI: the GUI thread's load in all events; event: its longest single event; wait: the"
echo "longest an event posted from outside waited; gap: the longest time between two ticks of one"
echo "channel; right: exact files or right values shown; sched: the scheduling the engine reported;"
echo "stall: the latest wake-up of a thread at the engine's scheduling that only sleeps 1 ms at a"
echo "time, beside the run; load: the load average over one minute after the run):"
printf '%s\n' "${summaries[@]}" | sort -s -t' ' -k2,2 -k3,3V | awk '
  BEGIN {
    printf "%-8s %6s %7s %9s %8s %7s %9s %8s %-15s %7s %8s %-9s %8s %5s\n", "mode", "us", "GUI %", "event ms",
      "wait ms", "gap ms", "overflow", "dropped", "right", "RSS MB", "lossless", "sched", "stall ms", "load"
  }
  {
    delete f
    for (i = 2; i <= NF; i++) { split($i, kv, "="); f[kv[1]] = kv[2] }
    if (f["complete"] != "yes") { printf "%-8s %6s   (did not complete)\n", f["mode"], f["latency_us"]; next }
    printf "%-8s %6s %7s %9s %8s %7s %9s %8s %-15s %7s %8s %-9s %8s %5s\n", f["mode"], f["latency_us"], f["gui_pct"],
      f["longest_event_ms"], f["longest_wait_ms"], f["longest_gap_ms"], f["overflow_labels"], f["dropped"],
      f["right"], f["rss_mb"], f["lossless"], f["scheduling"], f["stall_ms"], f["load"]
  }'
exit "$status"
