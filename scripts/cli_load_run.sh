#!/usr/bin/env bash
# The long logging runs of `pelcor`: four virtual units with one input rate on all twelve channels,
# a given delay per USB transfer (PELCOR_VIRTUAL_LATENCY_US), csv files. Each run reports whether any
# capture was lost (FIFO overflow marks in the summary or the rows, rows not exactly one period apart,
# rows missing against the summary) and the CPU time the command took, as a share of one core; the
# virtual units run inside the command's process, so their share is counted too. A table of all runs,
# with the machine's load before each, ends the output: overflow marks (rows marked as following a
# full FIFO, one per loss) per million rows, and `pelcor log --verbose`'s longest gap between two
# visits of one channel, which tells a loss after a stall of the host from one the pacing caused.
#
#   scripts/cli_load_run.sh [--cases "20000:1000 80000:0"] [--duration 60s | --seconds 60] [--units 0,1,2,3]
#                           [--late SECONDS] [--cpu-goal 15] [--repeat 1] [--build build/default]
#                           [--realtime] [--busy N] [--user NAME]
#
# A case is RATE_HZ:LATENCY_US; RATE_HZ must divide 10000000 (whole 100 ns ticks per interval), or be
# 0 for channels that run with no input at all (no rows; only the CPU counts). The goals: 12 x 20 kHz
# at 1000 us and 12 x 80 kHz at 0 us, no overflow at all, every row exact, under 15 % of one core.
# --units logs only those units' channels. --late S makes every input begin S seconds after its
# channel's start (F@S), after an idle spell in which the engine paces its visits slowly: e.g.
#   scripts/cli_load_run.sh --cases 40000:0 --late 1 --duration 5s
#   scripts/cli_load_run.sh --cases 20000:1000 --units 0 --late 1 --duration 5s
#   scripts/cli_load_run.sh --cases 0:0 --duration 20s --cpu-goal 2
# --realtime, --busy, --user, --build, --repeat and --seconds are the flags every load run takes
# (scripts/lib/load_run.sh): --realtime runs the command and the stall probe at real-time priority
# (chrt -f 10, root or CAP_SYS_NICE), so that a loaded shared machine does not take the CPU from
# it; --busy N keeps N busy loops running beside; --user NAME runs the command and the probe as
# that user. Each run's line says the scheduling `pelcor log --verbose` reported.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/load_run.sh
cases="20000:1000 80000:0"
duration=""
unit_list=0,1,2,3
late=""
cpu_goal=15
while [[ $# -gt 0 ]]; do
  case "$1" in
    --cases) cases="$2"; shift 2 ;;
    --duration) duration="$2"; shift 2 ;;
    --units) unit_list="$2"; shift 2 ;;
    --late) late="@$2"; shift 2 ;;
    --cpu-goal) cpu_goal="$2"; shift 2 ;;
    *) lr_option "$@" || { echo "unknown argument: $1" >&2; exit 1; }; shift "$lr_taken" ;;
  esac
done
build="${lr_build:-build/default}"
repeat="${lr_repeat:-1}"
[[ -n $duration ]] || duration="${lr_seconds:-60}s"
cmake --build "$build" --target pelcor stall_probe -j2 >/dev/null
# The machine's own stalls beside each run, at the same priority: a reader that wakes later than a
# FIFO lasts (512 / rate) loses captures however it paces its visits.
probe_seconds=$(awk -v d="$duration" 'BEGIN {
  n = d + 0; if (d ~ /min$/) n *= 60; else if (d ~ /h$/) n *= 3600; printf "%.1f", n + 1 }')
STALL_PROBE="$build/bin/stall_probe"
trap lr_end EXIT
lr_begin
out="$lr_workdir"

table=()
failed=0
for run in $(seq 1 "$repeat"); do
  for c in $cases; do
    rate=${c%%:*}
    latency=${c##*:}
    ticks=$((rate > 0 ? 10000000 / rate : 0))
    interval=$(awk -v t="$ticks" 'BEGIN { printf "%d.%07d", t / 10000000, t % 10000000 }')
    rm -f "$out"/run_*
    units=""
    for u in ${unit_list//,/ }; do units+="${units:+,}$u:$rate$late/$rate$late/$rate$late"; done
    load=$(cut -d' ' -f1-3 /proc/loadavg)
    echo "pelcor log: units $unit_list x 3 channels at $rate Hz${late:+ from ${late#@} s after the start}, $latency us per transfer, $duration ($(lr_conditions))"
    lr_probe_start "$probe_seconds"
    TIMEFORMAT='%U %S %R'
    { time PELCOR_VIRTUAL_UNITS="$units" PELCOR_VIRTUAL_LATENCY_US="$latency" lr_run "$build/bin/pelcor" \
        log --unit "$unit_list" --channel 1,2,3 --duration "$duration" --format csv --output "$out/run" --verbose \
        >"$out/summary" 2>"$out/stderr"; } 2>"$out/time" || {
      cat "$out/stderr"; echo "FAIL - pelcor ended with an error"; failed=1; lr_probe_wait; continue; }
    lr_probe_wait
    scheduling=$(sed -n 's/^pelcor: the units were read at \(.*\) scheduling$/\1/p' "$out/stderr")
    echo "  machine: $lr_probe_line; pelcor: ${scheduling:-?} scheduling"
    read -r user sys real <"$out/time"
    lost=0 rows_all=0 bad_all=0 marks_all=0 full_all=0
    while read -r line; do
      file=${line##*, }
      captures=$(sed -E 's/.*: ([0-9]+) captures, ([0-9]+) FIFO overflows.*/\1/' <<<"$line")
      overflows=$(sed -E 's/.*: ([0-9]+) captures, ([0-9]+) FIFO overflows.*/\2/' <<<"$line")
      [[ "$line" == *"full queue"* || "$line" == *"lost after the last line"* ]] && lost=1
      # Row 1 counts from timer 0; every later unmarked row is one period after the one before (a
      # marked row may span captures the full FIFO lost).
      verdict=$(awk -F, -v want="$captures" -v ticks="$ticks" -v interval="$interval" '
        { sub(/\r$/, "") }
        NR == 1 { next }
        { rows++ }
        $1 != rows { bad++ }
        $6 != "0" { overflow++ }
        rows > 1 && $6 == "0" && ($3 != ticks || $4 != interval) { bad++ }
        END { printf "%d %d %d", rows, bad + 0, overflow + 0; if (rows != want) exit 1 }' "$file") || lost=1
      read -r rows bad overflow_rows <<<"$verdict"
      if [[ "$overflows" != 0 || "$bad" != 0 || "$overflow_rows" != 0 ]]; then lost=1; fi
      # A visit that found the FIFO full marks the next row: the two counts are one loss each.
      rows_all=$((rows_all + rows)); bad_all=$((bad_all + bad))
      marks_all=$((marks_all + overflow_rows)); full_all=$((full_all + overflows))
    done <"$out/summary"
    [[ $marks_all == "$full_all" ]] || { echo "  $full_all full FIFOs in the summaries but $marks_all marked rows"; lost=1; }
    per_million=$(awk -v m="$marks_all" -v r="$rows_all" 'BEGIN { printf "%.2f", (r > 0 ? m * 1e6 / r : 0) }')
    # --verbose's longest gap between two visits of one channel, and the longest before a full FIFO.
    gap=$(sed -n 's/.*the longest gap between visits \([0-9.]*\) ms.*/\1/p' "$out/stderr" | sort -g | tail -1)
    full_gap=$(sed -n 's/.*before a full FIFO \([0-9.]*\) ms.*/\1/p' "$out/stderr" | sort -g | tail -1)
    cpu=$(awk -v u="$user" -v s="$sys" -v r="$real" 'BEGIN { printf "%.1f", 100 * (u + s) / r }')
    verdict=ok
    [[ $lost == 0 ]] || verdict="LOST"
    awk -v c="$cpu" -v goal="$cpu_goal" 'BEGIN { exit !(c < goal) }' || verdict="$verdict CPU"
    [[ $verdict == ok ]] || failed=1
    echo "  $rows_all rows, $bad_all unmarked not exact, $marks_all overflow marks ($per_million per million rows);" \
      "longest gap between visits ${gap:-?} ms${full_gap:+, before a full FIFO $full_gap ms}"
    echo "  wall $real s, user $user s, system $sys s: $cpu % of one core: $verdict"
    table+=("$(printf '%6s Hz %5s us  %9s rows  %3s bad  %3s marks  %5s /M  gap %6s ms  %5s %%  %-8s %-9s  stall %5s ms  load %s' \
      "$rate" "$latency" "$rows_all" "$bad_all" "$marks_all" "$per_million" "${gap:-?}" "$cpu" "$verdict" \
      "${scheduling:-?}" "$lr_stall_ms" "$load")")
  done
done
echo "$(lr_conditions | sed 's/, load .*//'), $duration per run (the scheduling pelcor reported, the load before each run):"
printf '%s\n' "${table[@]}"
exit "$failed"
