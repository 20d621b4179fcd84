#!/usr/bin/env bash
# Fails, naming each place, when a C or C++ source tracked by git is out of the format that
# .clang-format describes. `scripts/check_format.sh --fix` formats them instead.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = "--fix" ]; then
  git ls-files -z -- '*.c' '*.cpp' '*.h' | xargs -0 -r clang-format -i
else
  git ls-files -z -- '*.c' '*.cpp' '*.h' | xargs -0 -r clang-format --dry-run -Werror
fi
