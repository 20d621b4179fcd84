#!/usr/bin/env bash
# The Windows test step: cross-builds the kit, PELCORIO, the recording core, PelcorPanel (against Qt
# for MinGW-w64, see scripts/windows_qt.sh) and the tests with MinGW-w64, runs them under wine, and
# makes the Windows package. Called as `scripts/test.sh windows`.
#
# One wine server serves the whole run: started before the first test with none of our pipes open
# (wine's services, started by the first program, would otherwise hold CTest's output pipe open and
# keep it waiting) and ended on exit. The program's windows need a display: an Xvfb of this step
# only, known to the wine server from its start (the console tests run without it). Wine's crash
# dialog is switched off, so that a crashing test fails instead of waiting for a click.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
jobs="$(nproc)"
started=$SECONDS

scripts/deps_windows.sh
scripts/windows_qt.sh
echo "Qt for MinGW-w64 ready after $((SECONDS - started)) s"

# shellcheck source=lib/desktop.sh
source scripts/lib/desktop.sh
export WINEPREFIX="$root/build/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset WAYLAND_DISPLAY
mkdir -p "$WINEPREFIX" build
trap 'wineserver -k >/dev/null 2>&1 || true; desktop_stop' EXIT
desktop_start "$root/build/windows-xvfb.log"
wineserver -k >/dev/null 2>&1 || true  # a server left from an earlier run knows another display
wineserver -p </dev/null >/dev/null 2>&1
wine wineboot -i </dev/null >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f </dev/null >/dev/null 2>&1
# One desktop for the whole run. Wine starts the desktop's process (explorer) when a program first
# makes a window, even a message-only one, and ends it when the last program on it has ended. With
# the tests' programs starting and ending in parallel, one test's WinUSB backend once failed to
# start after 10 s, which is how long wine waits for a desktop. Started here, the desktop lasts
# until the server ends (or a test ends the Windows session).
wine explorer.exe /desktop </dev/null >/dev/null 2>&1 &
for _ in $(seq 100); do
  pgrep -f 'explorer.exe /desktop' >/dev/null && break
  sleep 0.1
done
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
