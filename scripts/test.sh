#!/usr/bin/env bash
# Runs every test: installs what is missing, configures, builds and runs CTest.
#   scripts/test.sh             the default build (Release with debug info)
#   scripts/test.sh sanitize    AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/test.sh tsan        ThreadSanitizer (the kit and the library)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
scripts/deps.sh
cmake --preset "$preset"
cmake --build --preset "$preset" -j"$(nproc)"
QT_QPA_PLATFORM=offscreen ctest --preset "$preset" -j"$(nproc)"
