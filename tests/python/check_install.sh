#!/usr/bin/env bash
# Usage: check_install.sh PYTHON PACKAGE_DIR LIBRARY_DIR
# Installs the package as the README says (`pip install ./python`, with pip's build isolation and no
# package index) into a fresh venv on the system's site packages, and records a channel of a virtual
# unit with it from outside the source tree. Then builds it without isolation in a bare venv, which
# has no `wheel` (and, from Python 3.12, no setuptools), and checks that neither install left
# anything in the source tree. The package's version, in the installed module and in its metadata, is
# the project's VERSION file (beside PACKAGE_DIR, as in the source tree).
set -euo pipefail
python="$1" package="$2" libraries="$3"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$package" "$work/src"
cp "$package/../VERSION" "$work/VERSION"
export PELCOR_EXPECTED_VERSION="$(head -n 1 "$work/VERSION")"
find "$work/src" -name __pycache__ -prune -exec rm -rf {} +
(cd "$work/src" && find . | sort) >"$work/before"
export PIP_NO_INDEX=1 PIP_DISABLE_PIP_VERSION_CHECK=1 PYTHONDONTWRITEBYTECODE=1

"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install -q "$work/src"
(
  cd "$work"
  PELCORIO_LIBRARY_DIR="$libraries" PELCOR_VIRTUAL_UNITS="0:1000/0/0" PELCOR_VIRTUAL_LATENCY_US= \
    "$work/venv/bin/python" - <<'PY'
import time
import pelcorio
assert pelcorio.__file__.startswith(__import__("sys").prefix), pelcorio.__file__
import importlib.metadata, os
expected = os.environ["PELCOR_EXPECTED_VERSION"]
assert pelcorio.__version__ == expected, (pelcorio.__version__, expected)
assert importlib.metadata.version("pelcorio") == expected, importlib.metadata.version("pelcorio")
assert os.path.isfile(os.path.join(os.path.dirname(pelcorio.__file__), "py.typed")), "no py.typed marker"
with pelcorio.Recorder() as rec:
    rec.start(0, 1)
    time.sleep(0.2)
    rec.stop(0, 1)
    ticks = rec.take(0, 1).ticks()[1:]
assert len(ticks) > 0 and (ticks == 10000).all(), ticks
print(f"installed pelcorio {pelcorio.__version__}: {len(ticks)} intervals of 1 ms")
PY
)

"$python" -m venv "$work/bare"
if "$work/bare/bin/python" -c "import wheel" 2>/dev/null; then
  echo "the bare venv has wheel: it shows nothing" >&2
  exit 1
fi
# --no-deps: the bare venv has no numpy, and no index to get it from; only the build is checked here.
"$work/bare/bin/pip" install -q --no-deps --no-build-isolation "$work/src"
"$work/bare/bin/python" -c "import importlib.metadata as m; print('built without wheel:', m.version('pelcorio'))"

(cd "$work/src" && find . -name __pycache__ -prune -o -print | sort) >"$work/after"
if ! diff "$work/before" "$work/after" >&2; then
  echo "the install left the files above (>) in the source tree" >&2
  exit 1
fi
