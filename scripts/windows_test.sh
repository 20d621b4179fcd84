#!/usr/bin/env bash
# The Windows test step: cross-builds the kit, PELCORIO, the program's Qt-free parts and their tests
# with MinGW-w64 and runs them under wine, headless. Called as `scripts/test.sh windows`.
#
# One wine server serves the whole run: started before the first test with none of our pipes open
# (wine's services, started by the first program, would otherwise hold CTest's output pipe open and
# keep it waiting) and ended on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
jobs="$(nproc)"
started=$SECONDS

scripts/deps_windows.sh

export WINEPREFIX="$root/build/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX"
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wineserver -p </dev/null >/dev/null 2>&1
wine wineboot -i </dev/null >/dev/null 2>&1
echo "wine prefix ready after $((SECONDS - started)) s"

# GoogleTest from Debian's sources, cross-built once.
gtest="$root/build/windows-gtest"
if [ ! -f "$gtest/lib/cmake/GTest/GTestConfig.cmake" ]; then
  cmake -S /usr/src/googletest -B "$gtest/build" -G Ninja --log-level=WARNING \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$gtest"
  cmake --build "$gtest/build" --target install -j"$jobs" >/dev/null
fi

cmake --preset windows
cmake --build --preset windows -j"$jobs"
ctest --preset windows -j"$jobs"
echo "Windows step took $((SECONDS - started)) s"
