#!/usr/bin/env bash
# Usage: check_version.sh VERSION_FILE PYTHON PYTHON_DIR PELCOR [PELCORPANEL]
# The project's one version, in VERSION, as each front end tells it: pelcor --version and
# PelcorPanel --version (with no display), and pelcorio.__version__ run from the source tree. The
# libraries' SONAMEs: check_c_library.sh; the packages: check_deb.sh and python/check_install.sh.
set -uo pipefail
version=$(head -n 1 "$1")
python="$2" python_dir="$3" pelcor="$4" panel="${5:-}"
failed=0
expect() {  # expect WHAT GOT WANTED
  if [ "$2" = "$3" ]; then echo "ok   - $1: $2"; else echo "FAIL - $1: '$2', not '$3'"; failed=$((failed + 1)); fi
}
expect "pelcor --version" "$("$pelcor" --version 2>&1)" "pelcor $version"
if [ -n "$panel" ]; then
  expect "PelcorPanel --version without a display" \
    "$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$panel" --version 2>&1)" "PelcorPanel $version"
  help=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$panel" --help 2>&1)
  expect "PelcorPanel --help without a display names --version" "$(grep -c -- '--version' <<<"$help")" 2
fi
expect "pelcorio.__version__ in the source tree" \
  "$(PYTHONPATH="$python_dir" PYTHONDONTWRITEBYTECODE=1 "$python" -c 'import pelcorio; print(pelcorio.__version__)' 2>&1)" \
  "$version"
exit $((failed > 0))
