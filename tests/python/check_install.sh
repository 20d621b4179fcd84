#!/usr/bin/env bash
# Usage: check_install.sh PYTHON PACKAGE_DIR LIBRARY_DIR
# Installs the package as the README says, offline, into a fresh venv on the system's site packages,
# and records a channel of a virtual unit with it from outside the source tree.
set -euo pipefail
python="$1" package="$2" libraries="$3"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$package" "$work/src"  # setuptools builds in the tree it is given
"$python" -m venv --system-site-packages "$work/venv"
PIP_NO_INDEX=1 "$work/venv/bin/pip" install -q --no-build-isolation "$work/src"
cd "$work"
PELCORIO_LIBRARY_DIR="$libraries" PELCOR_VIRTUAL_UNITS="0:1000/0/0" PELCOR_VIRTUAL_LATENCY_US= \
  "$work/venv/bin/python" - <<'PY'
import time
import pelcorio
assert pelcorio.__file__.startswith(__import__("sys").prefix), pelcorio.__file__
with pelcorio.Recorder() as rec:
    rec.start(0, 1)
    time.sleep(0.2)
    rec.stop(0, 1)
    ticks = rec.take(0, 1).ticks()[1:]
assert len(ticks) > 0 and (ticks == 10000).all(), ticks
print(f"installed pelcorio {pelcorio.__version__}: {len(ticks)} intervals of 1 ms")
PY
