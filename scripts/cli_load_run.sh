#!/usr/bin/env bash
# The long logging run of `pelcor`: four virtual units with 5 kHz on all twelve channels, 1 ms per USB
# transfer (PELCOR_VIRTUAL_LATENCY_US=1000), csv files, for 60 s. Reports whether any capture was lost
# (FIFO overflows, rows not exactly 200 us apart, rows missing against the summary) and the CPU time
# the command took, as a share of one core. The virtual units run inside the command's process, so
# their share is counted too.
#   scripts/cli_load_run.sh [build folder] [duration]     (default build/default, 60s)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/default}"
duration="${2:-60s}"
cmake --build "$build" --target pelcor -j2 >/dev/null
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

export PELCOR_VIRTUAL_UNITS="0:5000/5000/5000,1:5000/5000/5000,2:5000/5000/5000,3:5000/5000/5000"
export PELCOR_VIRTUAL_LATENCY_US=1000
echo "pelcor log: 4 units x 3 channels at 5 kHz, ${PELCOR_VIRTUAL_LATENCY_US} us per transfer, $duration"
TIMEFORMAT='%U %S %R'
{ time "$build/bin/pelcor" log --unit 0,1,2,3 --channel 1,2,3 --duration "$duration" --format csv \
    --output "$out/run" >"$out/summary" 2>"$out/stderr"; } 2>"$out/time" || {
  cat "$out/stderr"; echo "FAIL - pelcor ended with an error"; exit 1; }
read -r user sys real <"$out/time"
cat "$out/summary"

lost=0
while read -r line; do
  file=${line##*, }
  captures=$(sed -E 's/.*: ([0-9]+) captures, ([0-9]+) FIFO overflows.*/\1/' <<<"$line")
  overflows=$(sed -E 's/.*: ([0-9]+) captures, ([0-9]+) FIFO overflows.*/\2/' <<<"$line")
  # 5 kHz at 100 ns: 2000 ticks, 0.0002000 s between captures; row 1 counts from timer 0.
  verdict=$(awk -F, -v want="$captures" '
    { sub(/\r$/, "") }
    NR == 1 { next }
    { rows++ }
    $1 != rows { bad++ }
    $6 != "0" { overflow++ }
    rows > 1 && ($3 != 2000 || $4 != "0.0002000") { bad++ }
    END { printf "%d %d %d", rows, bad + 0, overflow + 0; if (rows != want) exit 1 }' "$file") || lost=1
  read -r rows bad overflow_rows <<<"$verdict"
  if [[ "$overflows" != 0 || "$bad" != 0 || "$overflow_rows" != 0 ]]; then lost=1; fi
  printf '  %s: %s rows, %s not exact, %s FIFO overflows\n' "$(basename "$file")" "$rows" "$bad" "$overflows"
done <"$out/summary"

cpu=$(awk -v u="$user" -v s="$sys" -v r="$real" 'BEGIN { printf "%.1f", 100 * (u + s) / r }')
echo "wall ${real} s, user ${user} s, system ${sys} s: ${cpu} % of one core"
[[ $lost == 0 ]] && echo "ok   - no capture lost" || echo "FAIL - captures lost or inexact"
awk -v c="$cpu" 'BEGIN { exit !(c < 10) }' && echo "ok   - CPU under 10 % of one core" ||
  echo "FAIL - CPU ${cpu} % of one core (goal: under 10 %)"
