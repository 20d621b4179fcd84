#!/usr/bin/env bash
# Usage: check_c_library.sh BUILD_DIR LIBDIR CC VERSION_FILE [SANITIZE]
# The libraries as a C programmer meets them: the build installed into a scratch prefix
# (cmake --install --prefix), then two small C programs built against that prefix alone with
# pkg-config, as `cc prog.c $(pkg-config --cflags --libs pelcor_recorder)`, and run on virtual units
# without LD_LIBRARY_PATH. The installed libraries carry the project's version in their file names
# and its major version in their SONAMEs, which the programs record. SANITIZE: the sanitizers the
# build's libraries carry (PELCOR_SANITIZE), which the programs then need too.
set -uo pipefail
build="$1" libdir="$2" cc="$3"
version=$(head -n 1 "$4")
major=${version%%.*}
sanitize="${5:-}"
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
failed=0
check() {  # check "what" command...
  local what="$1"; shift
  if "$@"; then echo "ok   - $what"; else echo "FAIL - $what"; failed=$((failed + 1)); fi
}

if ! cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1; then
  cat "$work/install.log"; echo "FAIL - cmake --install --prefix"; exit 1
fi
private="$prefix/$libdir/pelcorpanel"

# Each library: lib<name>.so.<version>, the SONAME link lib<name>.so.<major> and the linker's
# lib<name>.so pointing to it, and the SONAME inside.
soname() { readelf -d "$1" | sed -nE 's/.*\(SONAME\).*\[(.*)\]$/\1/p'; }
for name in PELCORIO pelcor_recorder wdapi1021; do
  file="lib$name.so.$version"
  check "lib$name.so.$version is a file" test -f "$private/$file" -a ! -L "$private/$file"
  check "lib$name.so.$major links to it" test "$(readlink "$private/lib$name.so.$major")" = "$file"
  check "lib$name.so links to lib$name.so.$major" test "$(readlink "$private/lib$name.so")" = "lib$name.so.$major"
  check "lib$name's SONAME is lib$name.so.$major" test "$(soname "$private/$file")" = "lib$name.so.$major"
done
for header in pelcorio.h pelcor_recorder.h; do
  check "$header is installed" test -f "$prefix/include/pelcorpanel/$header"
done

# pkg-config sees this prefix alone.
export PKG_CONFIG_LIBDIR="$prefix/$libdir/pkgconfig" PKG_CONFIG_PATH=""
for package in pelcor_recorder pelcorio; do
  check "pkg-config knows $package $version" test "$(pkg-config --modversion "$package" 2>&1)" = "$version"
done

flags=(-std=c99 -Wall -Wextra -Wpedantic -Werror)
[ -n "$sanitize" ] && flags+=("-fsanitize=$sanitize")
build_program() {  # build_program SOURCE PACKAGE
  local program="$work/$(basename "$1" .c)"
  # shellcheck disable=SC2046  # pkg-config's flags are words, as a user's shell splits them
  "$cc" "${flags[@]}" "$here/c_programs/$1" -o "$program" $(pkg-config --cflags --libs "$2") 2>"$work/cc.log" ||
    { cat "$work/cc.log"; return 1; }
}
needs() { readelf -d "$1" | grep -q "(NEEDED).*\[$2\]"; }
runpath() { readelf -d "$1" | sed -nE 's/.*\((RUNPATH|RPATH)\).*\[(.*)\]$/\2/p'; }

check "record.c builds with pkg-config --cflags --libs pelcor_recorder" build_program record.c pelcor_recorder
if [ -x "$work/record" ]; then
  check "record needs libpelcor_recorder.so.$major" needs "$work/record" "libpelcor_recorder.so.$major"
  check "record's run path is the installed libraries' folder" test "$(runpath "$work/record")" = "$private"
  check "record records a virtual unit's 1 kHz input without loss, without LD_LIBRARY_PATH" \
    env -u LD_LIBRARY_PATH PELCOR_VIRTUAL_UNITS=0:1000/0/0 PELCOR_VIRTUAL_LATENCY_US= "$work/record"
fi
check "units.c builds with pkg-config --cflags --libs pelcorio" build_program units.c pelcorio
if [ -x "$work/units" ]; then
  check "units needs libPELCORIO.so.$major" needs "$work/units" "libPELCORIO.so.$major"
  check "units lists the virtual units 0 and 2" \
    test "$(env -u LD_LIBRARY_PATH PELCOR_VIRTUAL_UNITS=0,2 PELCOR_VIRTUAL_LATENCY_US= "$work/units" 0 2)" = "0 2"
fi

exit $((failed > 0))
