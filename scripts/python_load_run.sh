#!/usr/bin/env bash
# The long recording run of pelcorio: a Python loop taking from all twelve channels of four virtual
# units at 20 kHz, 1 ms per USB transfer (PELCOR_VIRTUAL_LATENCY_US=1000), for 60 s, several runs.
# Each run reports overflow marks, intervals that are not exact, and the CPU of the Python process
# (the engine's threads and the virtual units included) and of its Python thread alone, as shares of
# one core, after the machine's load (uptime).
#   scripts/python_load_run.sh [--realtime] [build folder] [seconds] [runs] [rate Hz]
#                                                                   (build/default, 60, 3, 20000)
# --realtime runs Python at real-time priority (chrt -f 10, needs root or CAP_SYS_NICE), to stand for
# a PC that runs nothing else beside it; on a machine shared with builds the engine's threads
# otherwise wait for a core and the units' FIFOs fill.
set -euo pipefail
cd "$(dirname "$0")/.."
launcher=()
if [[ "${1:-}" == --realtime ]]; then
  launcher=(chrt -f 10)
  shift
fi
build="${1:-build/default}"
seconds="${2:-60}"
runs="${3:-3}"
rate="${4:-20000}"
cmake --build "$build" --target pelcor_recorder -j2 >/dev/null

units=""
for u in 0 1 2 3; do units+="${units:+,}$u:$rate/$rate/$rate"; done
export PELCOR_VIRTUAL_UNITS="$units" PELCOR_VIRTUAL_LATENCY_US=1000
export PELCORIO_LIBRARY_DIR="$PWD/$build/bin" PYTHONPATH="$PWD/python"
python="${PELCOR_PYTHON:-/usr/bin/python3}"
failed=0
for run in $(seq 1 "$runs"); do
  echo "run $run: load $(uptime | sed 's/.*load average: //')${launcher:+, real-time priority}"
  "${launcher[@]}" "$python" bench/python_load_run.py --seconds "$seconds" --rate "$rate" 2>/dev/null || failed=1
done
[[ $failed == 0 ]] && echo "ok   - no overflow mark, every interval exact" || echo "FAIL - captures lost or inexact"
