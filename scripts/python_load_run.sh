#!/usr/bin/env bash
# The long recording run of pelcorio: a Python loop taking from all twelve channels of four virtual
# units at 20 kHz, 1 ms per USB transfer (PELCOR_VIRTUAL_LATENCY_US=1000), for 60 s, several runs.
# Each run reports overflow marks, intervals that are not exact, the CPU of the Python process (the
# engine's threads and the virtual units included) and of its Python thread alone, as shares of one
# core, and the scheduling the engine's threads got (the recorder's status), after the run's
# conditions and the machine's load; the machine's own stalls beside it follow.
#
#   scripts/python_load_run.sh [--rate 20000] [--seconds 60] [--repeat 3] [--build build/default]
#                              [--realtime] [--busy N] [--user NAME]
#
# --realtime, --busy, --user, --build, --repeat and --seconds are the flags every load run takes
# (scripts/lib/load_run.sh): --realtime runs Python and the stall probe at real-time priority
# (chrt -f 10, needs root or CAP_SYS_NICE), to stand for a PC that runs nothing else beside it (on a
# machine shared with builds the engine's threads otherwise wait for a core and the units' FIFOs
# fill); --busy N keeps N busy loops running beside; --user NAME runs Python and the probe as that
# user. The older form `[--realtime] [build folder] [seconds] [runs] [rate Hz]` is still taken.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/load_run.sh
rate=""
positional=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --rate) rate="$2"; shift 2 ;;
    --*) lr_option "$@" || { sed -n '2,/^set -euo/p' "$0" | sed '$d' >&2; exit 2; }; shift "$lr_taken" ;;
    *) positional+=("$1"); shift ;;
  esac
done
build="${lr_build:-${positional[0]:-build/default}}"
seconds="${lr_seconds:-${positional[1]:-60}}"
runs="${lr_repeat:-${positional[2]:-3}}"
rate="${rate:-${positional[3]:-20000}}"
cmake --build "$build" --target pelcor_recorder stall_probe -j2 >/dev/null
STALL_PROBE="$build/bin/stall_probe"
trap lr_end EXIT
lr_begin

units=""
for u in 0 1 2 3; do units+="${units:+,}$u:$rate/$rate/$rate"; done
export PELCOR_VIRTUAL_UNITS="$units" PELCOR_VIRTUAL_LATENCY_US=1000
export PELCORIO_LIBRARY_DIR="$PWD/$build/bin" PYTHONPATH="$PWD/python"
[[ $build == /* ]] && PELCORIO_LIBRARY_DIR="$build/bin"
python="${PELCOR_PYTHON:-/usr/bin/python3}"
failed=0
for run in $(seq 1 "$runs"); do
  echo "run $run: $(lr_conditions)"
  lr_probe_start "$(awk -v s="$seconds" 'BEGIN { printf "%.1f", s + 1 }')"
  # No bytecode caches: the package's folder need not be writable by the run's user.
  PYTHONDONTWRITEBYTECODE=1 lr_run "$python" bench/python_load_run.py --seconds "$seconds" --rate "$rate" \
    2>/dev/null || failed=1
  lr_probe_wait
  echo "  machine: $lr_probe_line"
done
[[ $failed == 0 ]] && echo "ok   - no overflow mark, every interval exact" || echo "FAIL - captures lost or inexact"
[[ $failed == 0 ]]
