#!/usr/bin/env bash
# Lays out Qt 6.4.2 for MinGW-w64 (Core, Gui, Widgets, PrintSupport, the Windows platform and style
# plugins, and QCustomPlot 2.1.0) in build/windows-qt/prefix, where the windows preset takes it from.
#
# The packed prefix qt6.4.2-mingw64.tar.xz is taken from the first of
#   $PELCOR_QT_MINGW_ARCHIVE
#   ../shared/reference/windows/qt/ beside the repository (beside its main clone, for a worktree)
#   ~/.cache/pelcorpanel/ (where scripts/build_qt_mingw.sh leaves the one it builds)
# that holds it; when none does, scripts/build_qt_mingw.sh builds it from Debian's source packages
# first (about 45 minutes on 2 cores). Does nothing when the prefix is there already.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
name=qt6.4.2-mingw64
dest="$root/build/windows-qt"
stamp="$dest/prefix/.$name"
[ -f "$stamp" ] && exit 0

cache="${XDG_CACHE_HOME:-$HOME/.cache}/pelcorpanel"
candidates=("${PELCOR_QT_MINGW_ARCHIVE:-}" "$root/../shared/reference/windows/qt/$name.tar.xz")
if common="$(git rev-parse --path-format=absolute --git-common-dir 2>/dev/null)"; then
  candidates+=("$(dirname "$common")/../shared/reference/windows/qt/$name.tar.xz")
fi
candidates+=("$cache/$name.tar.xz")

archive=""
for candidate in "${candidates[@]}"; do
  if [ -n "$candidate" ] && [ -f "$candidate" ]; then
    archive="$candidate"
    break
  fi
done
if [ -z "$archive" ]; then
  echo "No packed Qt for MinGW-w64 found: building it from Debian's source packages (about 45 min)"
  scripts/build_qt_mingw.sh "$cache"
  archive="$cache/$name.tar.xz"
fi

rm -rf "$dest/prefix"
mkdir -p "$dest"
tar -C "$dest" -xJf "$archive"
touch "$stamp"
echo "Qt for MinGW-w64 from $archive in build/windows-qt/prefix"
