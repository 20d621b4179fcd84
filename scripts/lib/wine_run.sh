#!/bin/sh
# Runs a cross-built Windows program under wine: no display, no debug chatter, the wine prefix of
# the Windows test step (build/wine unless WINEPREFIX says otherwise). The programs link the MinGW
# runtime statically, so no runtime folder needs to be on wine's search path.
#
# Start the prefix's wine server and services first (scripts/windows_test.sh does): services that
# the first program started would inherit its output pipe, and CTest would wait on it until timeout.
here=$(cd "$(dirname "$0")" && pwd)
export WINEPREFIX="${WINEPREFIX:-$here/../../build/wine}"
export WINEDEBUG="${WINEDEBUG:--all}"
# No .NET or HTML engine: a fresh prefix would otherwise offer to install them.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY WAYLAND_DISPLAY
exec wine "$@"
