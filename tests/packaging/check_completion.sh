#!/usr/bin/env bash
# Usage: check_completion.sh COMPLETION_FILE PELCOR
# Drives pelcor's bash completion through bash itself (with the bash-completion library, as an
# interactive shell loads it) on command lines, and holds what it offers against the command: its
# commands and options as `pelcor --help` lists them, and every value it offers accepted by pelcor.
set -uo pipefail
completion=$(realpath "$1")
pelcor=$(realpath "$2")
library=/usr/share/bash-completion/bash_completion
if [ ! -f "$library" ]; then
  echo "FAIL - $library is missing (the bash-completion package)"
  exit 1
fi
# shellcheck disable=SC1090
source "$library"
# shellcheck disable=SC1090
source "$completion"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir data
touch run_CH1_001.dat run_CH2_001.csv notes.txt data/lab_CH1_001.dat

failed=0
ok() { echo "ok   - $1"; }
fail() { echo "FAIL - $1"; failed=$((failed + 1)); }

# What completing the end of LINE offers, sorted, one line. The words are split as bash splits them
# for completion: at blanks and at the characters of COMP_WORDBREAKS that a line here holds ("=").
offers() {
  local line="$1"
  local spaced=${line//=/ = }
  read -r -a COMP_WORDS <<<"$spaced"
  [[ $line == *" " || $line == *= ]] && COMP_WORDS+=("")
  [[ $line == *= ]] && unset 'COMP_WORDS[-1]'
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="$line"
  COMP_POINT=${#line}
  COMPREPLY=()
  local prev=""
  [ "$COMP_CWORD" -gt 0 ] && prev=${COMP_WORDS[COMP_CWORD - 1]}
  _pelcor pelcor "${COMP_WORDS[COMP_CWORD]}" "$prev"
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//'
}

expect() {  # expect LINE OFFERS
  local got
  got=$(offers "$1")
  if [ "$got" = "$2" ]; then ok "'$1' offers '$2'"; else fail "'$1' offers '$got', not '$2'"; fi
}

# Lines and what their last word completes to.
expect "pelcor l" "log"
expect "pelcor log --b" "--base"
expect "pelcor log --base " "100ns 100us 10us 1ms 1us"
expect "pelcor log --base 10" "100ns 100us 10us"
expect "pelcor log --unit 0 --base=1m" "1ms"
expect "pelcor log --divider 1/100" "1/100 1/1000 1/10000 1/100000"
expect "pelcor log --edge " "falling rising"
expect "pelcor log --format " "csv dat"
expect "pelcor log --display m" "ms"
expect "pelcor log --channel " "1 2 3"
expect "pelcor log --output r" "run_CH1_001.dat run_CH2_001.csv"
expect "pelcor log --duration " ""
expect "pelcor serve --listen " ""
expect "pelcor serve --r" "--read-only"
expect "pelcor serve --edge " "falling rising"
expect "pelcor stats " "data run_CH1_001.dat run_CH2_001.csv"
expect "pelcor stats data/" "data/lab_CH1_001.dat"
expect "pelcor stats --bins 5 run_CH1_001.dat r" "run_CH1_001.dat run_CH2_001.csv"

# The commands and options offered are those that pelcor's help lists.
help_commands=$("$pelcor" --help | awk 'tolower($0) ~ /^subcommands:/ {on=1; next} on && /^  [a-z]/ {print $1}' | sort | tr '\n' ' ')
help_commands=${help_commands% }
if [ -z "$help_commands" ]; then
  fail "pelcor --help lists its commands"
else
  expect "pelcor " "$help_commands"
fi
help_options() {  # help_options [COMMAND]: the long options that the help lists
  "$pelcor" "$@" --help | grep -oE '^ +(-[a-z], ?)?--[a-z-]+' | grep -oE -- '--[a-z-]+' | sort -u | tr '\n' ' ' |
    sed 's/ $//'
}
expect "pelcor -" "$(help_options)"
for command in $help_commands; do
  expect "pelcor $command --" "$(help_options "$command")"
done

# The values of the options whose help names them all are every one of them.
help_values() {  # help_values OPTION: the values the help line of `pelcor log` lists for OPTION
  "$pelcor" log --help | grep -E "^ +$1 " | sed -E 's/^[^:]*: //; s/ or /, /g' | tr -d ' ' | tr ',' '\n' |
    sort | tr '\n' ' ' | sed 's/ $//'
}
expect "pelcor log --base " "$(help_values --base)"
expect "pelcor log --divider " "$(help_values --divider)"
expect "pelcor log --edge " "$(help_values --edge)"

# Every value offered is one that pelcor takes: with the output in a folder that does not exist, a
# value taken gets as far as creating the first file (status 2), a value refused ends with bad
# arguments (status 1).
for option in --base --divider --edge --format --display --unit --channel; do
  for value in $(offers "pelcor log $option "); do
    PELCOR_VIRTUAL_UNITS=0,1,2,3 "$pelcor" log --unit 0 --channel 1 --output "$work/missing/x" "$option" "$value" \
      --count 1 >/dev/null 2>"$work/err"
    status=$?
    if [ "$status" = 2 ] && grep -q "cannot create" "$work/err"; then
      ok "pelcor takes $option $value"
    else
      fail "pelcor log $option $value ended with $status: $(cat "$work/err")"
    fi
  done
done

exit $((failed > 0))
