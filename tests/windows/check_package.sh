#!/usr/bin/env bash
# Makes the Windows package with CPack into OUT_DIR (emptied first) and checks it: the zip holds the
# folder that runs as it is; the installer (where NSIS made one) has a start-menu entry and an
# uninstaller.
#   check_package.sh BUILD_DIR OUT_DIR
set -uo pipefail
build="$1"
rm -rf "$2"
mkdir -p "$2"
out="$(cd "$2" && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export WINEPREFIX="${WINEPREFIX:-$(cd "$(dirname "$0")/../.." && pwd)/build/wine}" WINEDEBUG=-all
failed=0
check() { # check "what" command...
  local what="$1"
  shift
  if "$@"; then echo "ok   - $what"; else
    echo "FAIL - $what"
    failed=$((failed + 1))
  fi
}

if ! cpack --config "$build/CPackConfig.cmake" -B "$scratch/cpack" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  echo "FAIL - cpack"
  exit 1
fi
mv "$scratch"/cpack/PelcorPanel-*-win64.* "$out/"
zip="$(ls "$out"/PelcorPanel-*-win64.zip 2>/dev/null | head -n 1)"
check "a zip PelcorPanel-*-win64.zip was made" test -f "$zip"
[ -f "$zip" ] || exit 1
top="$(basename "$zip" .zip)"
(cd "$out" && cmake -E tar tf "$zip") | sed "s|^$top/||" | sort >"$scratch/files"
ready=(bin/PelcorPanel.exe bin/PELCORIO.dll bin/wdapi1021.dll driver/pelcor-z.inf
  bin/Qt6Core.dll bin/Qt6Gui.dll bin/Qt6Widgets.dll bin/platforms/qwindows.dll
  bin/styles/qwindowsvistastyle.dll bin/imageformats/qico.dll
  bin/libstdc++-6.dll bin/libgcc_s_seh-1.dll bin/libwinpthread-1.dll)
for f in "${ready[@]}"; do
  check "zip holds $f" grep -qx -- "$f" "$scratch/files"
done
# Every library DLL that comes along has its licence noted, with the texts the notes refer to.
check "zip holds THIRD-PARTY.txt and the licence texts it refers to" bash -c \
  "grep -qx THIRD-PARTY.txt '$scratch/files' && grep -qx licenses/GPL-3.0.txt '$scratch/files' &&
   grep -qx licenses/LGPL-3.0.txt '$scratch/files'"
(cd "$scratch" && cmake -E tar xf "$zip" "$top/THIRD-PARTY.txt")
for dll in $(grep -E '^bin/(Qt6[A-Za-z]*|QCustomPlot[A-Za-z0-9]*)\.dll$' "$scratch/files"); do
  check "THIRD-PARTY.txt notes the licence of ${dll#bin/}" grep -q "${dll#bin/}" "$scratch/$top/THIRD-PARTY.txt"
done
check "THIRD-PARTY.txt says that the program is under the GPL through QCustomPlot" \
  grep -q 'distributed here is under the GPL 3.0 or later' "$scratch/$top/THIRD-PARTY.txt"
check "no test program is packaged" bash -c "! grep -Eq '_tests\\.exe$|close_window' '$scratch/files'"
(cd "$scratch" && cmake -E tar xf "$zip")
version="${top#PelcorPanel-}"
version="${version%-win64}"

# What Windows shows of the program: no console window, its icon and its version.
exe_info="$(x86_64-w64-mingw32-objdump -p "$scratch/$top/bin/PelcorPanel.exe" 2>/dev/null)"
resources="$(x86_64-w64-mingw32-windres -i "$scratch/$top/bin/PelcorPanel.exe" -O rc 2>/dev/null)"
check "the program is a window program (no console)" grep -q 'Subsystem.*(Windows GUI)' <<<"$exe_info"
check "the program carries its icon" grep -q '"IDI_ICON1" 14' <<<"$resources"
check "the program carries its version ($version)" grep -q "VALUE \"FileVersion\", \"$version\"" <<<"$resources"

# The unpacked folder runs as it is: every DLL that the program and the platform plugin import is
# in it or comes with Windows.
bin="$scratch/$top/bin"
for exe in "$bin/PelcorPanel.exe" "$bin/platforms/qwindows.dll"; do
  missing=""
  for dll in $(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ {print $3}'); do
    # api-ms-win-* names are API sets, which the Windows loader resolves itself.
    [[ "$dll" == api-ms-win-* ]] || [ -f "$bin/$dll" ] || [ -f "$WINEPREFIX/drive_c/windows/system32/${dll,,}" ] ||
      missing="$missing $dll"
  done
  check "$(basename "$exe") finds every DLL it imports${missing:+ (missing:$missing)}" test -z "$missing"
done

# The installer's stub is a 32-bit program, which a wine without its 32-bit half cannot start: what
# it does is checked in the script that NSIS built it from.
installer="$(ls "$out"/PelcorPanel-*-win64.exe 2>/dev/null | head -n 1)"
if [ -z "$installer" ]; then
  echo "no installer: makensis was not found when the build was configured"
else
  nsi="$scratch/cpack/_CPack_Packages/win64/NSIS/project.nsi"
  check "the installer was made" test -s "$installer"
  check "the installer makes a start-menu entry for the program" \
    grep -Fq 'CreateShortCut "$SMPROGRAMS\$STARTMENU_FOLDER\PelcorPanel.lnk" "$INSTDIR\bin\PelcorPanel.exe"' "$nsi"
  check "the installer writes an uninstaller" grep -Fq 'WriteUninstaller "$INSTDIR\Uninstall.exe"' "$nsi"
  check "the installer registers the uninstaller with Windows" grep -Fq '"UninstallString"' "$nsi"
fi
[ "$failed" -eq 0 ]
