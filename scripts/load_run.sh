#!/usr/bin/env bash
# The full-rate run: four virtual units with 4000 Hz on all twelve channels, every channel logging at
# the 100 ns base until its list stops itself at 32767 lines (32767 lines at 4000 captures a second: about 8.2 s).
# Prints the GUI thread's load, FIFO overflows, whether all twelve files are exact, and the memory.
#   scripts/load_run.sh [build folder]     (default build/load-run, a Release build)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/load-run}"
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELCOR_BUILD_TESTS=OFF -DPELCOR_WITH_UMOCKDEV=OFF
fi
cmake --build "$build" --target load_run -j2
export QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}"
export PELCOR_VIRTUAL_UNITS="0:4000/4000/4000,1:4000/4000/4000,2:4000/4000/4000,3:4000/4000/4000"
unset PELCOR_VIRTUAL_LATENCY_US
# 4000 Hz at 100 ns: 2500 timer ticks between captures.
exec "$build/bin/load_run" "0時間0分0.0002500秒"
