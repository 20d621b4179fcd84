#!/usr/bin/env bash
# Runs every test: installs what is missing, configures, builds and runs CTest.
#   scripts/test.sh             the default build (Release with debug info)
#   scripts/test.sh sanitize    AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/test.sh tsan        ThreadSanitizer (the kit and the library)
#   scripts/test.sh windows     the Windows cross build under wine (scripts/windows_test.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
[ "$preset" = windows ] && exec scripts/windows_test.sh
scripts/deps.sh
cmake --preset "$preset"
cmake --build --preset "$preset" -j"$(nproc)"
QT_QPA_PLATFORM=offscreen ctest --preset "$preset" -j"$(nproc)"
