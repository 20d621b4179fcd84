#!/usr/bin/env bash
# Builds Qt 6.4.2 for MinGW-w64 and QCustomPlot 2.1.0 against it from Debian 12's own source packages
# (qt6-base 6.4.2+dfsg-10, qcustomplot 2.1.0+dfsg1-3.1), with Debian's host Qt tools (moc, rcc, uic),
# and packs the installed prefix as OUT/qt6.4.2-mingw64.tar.xz, which scripts/windows_qt.sh unpacks.
#   scripts/build_qt_mingw.sh OUT
# About 45 minutes on 2 cores (JOBS, default: all cores) and some 4 GB of space under OUT while it
# runs. Needs apt-get and Debian's mirror: it installs what it needs (through sudo when not root)
# without upgrading anything, and fetches the sources through a source list of its own.
set -euo pipefail
out="$(mkdir -p "${1:?usage: $0 OUT}" && cd "$1" && pwd)"
jobs="${JOBS:-$(nproc)}"
work="$out/qt-build"
prefix="$work/prefix"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
started=$SECONDS

"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-upgrade --no-install-recommends \
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools \
  qt6-base-dev qt6-base-dev-tools qt6-base-private-dev \
  cmake ninja-build perl python3 dpkg-dev xz-utils

mkdir -p "$work"
cd "$work"
# The source packages come through a source list of this build's own, so that the system's apt
# sources stay as they are.
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial"
cat >"$work/apt/sources.list" <<'SRC'
deb-src http://deb.debian.org/debian bookworm main
deb-src http://deb.debian.org/debian bookworm-updates main
SRC
apt_src=(-o Dir::Etc::SourceList="$work/apt/sources.list" -o Dir::Etc::SourceParts=/nonexistent
  -o Dir::State::Lists="$work/apt/lists" -o Dir::Cache="$work/apt/cache")
apt-get "${apt_src[@]}" update -qq
[ -d qt6-base-6.4.2+dfsg ] || apt-get "${apt_src[@]}" source -qq qt6-base=6.4.2+dfsg-10
src="$work/qt6-base-6.4.2+dfsg"

# Debian's +dfsg tarball leaves out src/3rdparty/wintab, which the qwindows plugin includes for
# tablets: Wine's LGPL wintab.h (from libwine-dev, unpacked here, not installed) behind a wrapper
# that supplies the Wine macros it uses, and a pktdef.h for the one packet layout Qt asks for.
if [ ! -f "$src/src/3rdparty/wintab/wintab.h" ]; then
  apt-get download -qq libwine-dev
  dpkg-deb -x libwine-dev_*.deb "$work/winedev"
  wintab="$src/src/3rdparty/wintab"
  mkdir -p "$wintab"
  cp "$work/winedev/usr/include/wine/wine/windows/wintab.h" "$wintab/wintab_wine.h"
  cat >"$wintab/wintab.h" <<'HDR'
/* Wine's wintab.h (LGPL, from Debian's libwine-dev) with the Wine macros it relies on. */
#ifndef PELCOR_WINTAB_H
#define PELCOR_WINTAB_H
#include <windows.h>
#ifndef DECL_WINELIB_TYPE_AW
#ifdef UNICODE
#define DECL_WINELIB_TYPE_AW(type) typedef type##W type;
#define WINELIB_NAME_AW(func) func##W
#else
#define DECL_WINELIB_TYPE_AW(type) typedef type##A type;
#define WINELIB_NAME_AW(func) func##A
#endif
#endif
#ifndef API
#define API WINAPI
#endif
#include "wintab_wine.h"
#endif
HDR
  cat >"$wintab/pktdef.h" <<'HDR'
/* PACKET for the PACKETDATA bits that Qt 6.4's tablet support asks for, fields in the order of
   their PK_* bits. */
#ifndef PELCOR_PKTDEF_H
#define PELCOR_PKTDEF_H
#ifndef PACKETDATA
#error "define PACKETDATA before including pktdef.h"
#endif
#if PACKETDATA != (PK_X | PK_Y | PK_BUTTONS | PK_NORMAL_PRESSURE | PK_TANGENT_PRESSURE | PK_ORIENTATION | PK_CURSOR | PK_Z | PK_TIME)
#error "this pktdef.h knows only Qt 6.4's PACKETDATA"
#endif
typedef struct tagPACKET {
  DWORD pkTime;
  UINT pkCursor;
  DWORD pkButtons;
  LONG pkX;
  LONG pkY;
  LONG pkZ;
  UINT pkNormalPressure;
  UINT pkTangentPressure;
  ORIENTATION pkOrientation;
} PACKET, *PPACKET, *NPPACKET, *LPPACKET;
#endif
HDR
fi

# The compilers for Qt's own build: the project's toolchain would also run Qt's configure checks
# under wine, which they do not need.
cat >"$work/mingw64-toolchain.cmake" <<'TC'
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-gcc-ranlib-posix CACHE FILEPATH "")
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
TC

# qtbase: only what the program and QCustomPlot need.
rm -rf "$work/qtbase-build"
mkdir -p "$work/qtbase-build"
cd "$work/qtbase-build"
"$src/configure" -prefix "$prefix" -release -shared -xplatform win32-g++ -qt-host-path /usr \
  -nomake tests -nomake examples -no-dbus -no-opengl \
  -no-feature-sql -no-feature-network -no-feature-testlib \
  -no-feature-concurrent -no-feature-xml -no-feature-androiddeployqt \
  -no-zstd -no-icu -no-freetype -no-harfbuzz -no-fontconfig \
  -qt-zlib -qt-pcre -qt-libpng -qt-libjpeg -no-vulkan -no-pkg-config \
  -- -G Ninja -DCMAKE_TOOLCHAIN_FILE="$work/mingw64-toolchain.cmake" \
  -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake -DFEATURE_printsupport=ON
ninja -j"$jobs"
ninja install

# The MinGW runtime DLLs that a program built with this Qt needs beside it.
for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
  cp "$(x86_64-w64-mingw32-g++-posix -print-file-name=$dll)" "$prefix/bin/"
done

# QCustomPlot as QCustomPlotQt6.dll, found by find_package(QCustomPlotQt6) as on Debian.
cd "$work"
[ -d qcustomplot-2.1.0+dfsg1 ] || apt-get "${apt_src[@]}" source -qq qcustomplot=2.1.0+dfsg1-3.1
qcp="$work/qcustomplot-2.1.0+dfsg1"  # Debian's patches applied: the header needs them for Qt 6's moc
includes=(-I"$prefix/include" -I"$prefix/include/QtCore" -I"$prefix/include/QtGui"
  -I"$prefix/include/QtWidgets" -I"$prefix/include/QtPrintSupport")
/usr/lib/qt6/libexec/moc -DQCUSTOMPLOT_COMPILE_LIBRARY -D_WIN32 "${includes[@]}" "$qcp/qcustomplot.h" \
  -o "$qcp/moc_qcustomplot.cpp"
x86_64-w64-mingw32-g++-posix -O2 -std=c++17 -shared -DQCUSTOMPLOT_COMPILE_LIBRARY -DQT_NO_DEBUG \
  "${includes[@]}" -I"$qcp" "$qcp/qcustomplot.cpp" "$qcp/moc_qcustomplot.cpp" \
  -o "$prefix/bin/QCustomPlotQt6.dll" -Wl,--out-implib,"$prefix/lib/libQCustomPlotQt6.dll.a" \
  -L"$prefix/lib" -lQt6PrintSupport -lQt6Widgets -lQt6Gui -lQt6Core
cp "$qcp/qcustomplot.h" "$prefix/include/"
mkdir -p "$prefix/lib/cmake/QCustomPlotQt6"
cat >"$prefix/lib/cmake/QCustomPlotQt6/QCustomPlotQt6Config.cmake" <<'CFG'
# QCustomPlot 2.1.0 for MinGW-w64 against this Qt, under the package and target names of Debian's.
include(CMakeFindDependencyMacro)
find_dependency(Qt6 COMPONENTS Widgets PrintSupport)
get_filename_component(_qcp_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET QCustomPlotQt6::QCustomPlotQt6)
  add_library(QCustomPlotQt6::QCustomPlotQt6 SHARED IMPORTED)
  set_target_properties(QCustomPlotQt6::QCustomPlotQt6 PROPERTIES
    IMPORTED_LOCATION "${_qcp_prefix}/bin/QCustomPlotQt6.dll"
    IMPORTED_IMPLIB "${_qcp_prefix}/lib/libQCustomPlotQt6.dll.a"
    INTERFACE_INCLUDE_DIRECTORIES "${_qcp_prefix}/include"
    INTERFACE_COMPILE_DEFINITIONS "QCUSTOMPLOT_USE_LIBRARY"
    INTERFACE_LINK_LIBRARIES "Qt6::Widgets;Qt6::PrintSupport")
endif()
unset(_qcp_prefix)
CFG

tar -C "$work" -cJf "$out/qt6.4.2-mingw64.tar.xz" prefix
rm -rf "$work"
echo "Qt for MinGW-w64 built and packed in $(((SECONDS - started) / 60)) min: $out/qt6.4.2-mingw64.tar.xz"
