# shellcheck shell=bash disable=SC2034  # the variables are read by the scripts that source this
# The flags and the conditions that the three load runs (scripts/load_run.sh, cli_load_run.sh,
# python_load_run.sh) share; sourced by each of them. The shared flags:
#
#   --realtime    runs the program and the stall probe at real-time priority (chrt -f 10, root or
#                 CAP_SYS_NICE), to stand for a PC that runs nothing else beside them
#   --busy N      starts N CPU-bound busy loops beside the runs (at normal priority, as the invoking
#                 user), killed at the end: a machine that other work keeps busy
#   --user NAME   runs the program and the probe as that ordinary user (setpriv, after chrt: the
#                 user keeps the real-time policy the root gave), with files in a folder it owns
#   --build DIR   the build folder
#   --repeat N    how many times each run is made
#   --seconds S   how long each run lasts
#
# The runs' files go to a new folder under $TMPDIR (default /tmp), removed at the end. On a virtual
# machine whose hypervisor stops the virtual CPUs while it serves the disk, TMPDIR=/dev/shm keeps
# the disk out of the run (docs/performance.md, "On a busy machine").
#
# In a script: `lr_option "$@"` takes one shared flag (and its value) from the front, sets
# lr_taken to the number of words it took, and fails on anything else; `lr_begin` checks what was
# asked and starts the busy loops (the script's EXIT trap must run lr_end); `lr_run CMD...` runs a
# command as asked (priority, user); `lr_probe_start S` and `lr_probe_wait` measure the machine's
# stalls beside one run; `lr_conditions` says the run's conditions for its report line.

lr_realtime=0
lr_busy=0
lr_user=""
lr_build=""
lr_repeat=""
lr_seconds=""
lr_taken=0
lr_launch=()
lr_busy_pids=()
lr_probe_pid=""
lr_probe_out=""
lr_workdir=""

lr_option() {
  lr_taken=2
  case "$1" in
    --realtime) lr_realtime=1; lr_taken=1; return 0 ;;
    --busy | --user | --build | --repeat | --seconds)
      if [[ $# -lt 2 ]]; then
        echo "$1 needs a value" >&2
        return 1
      fi
      ;;
    *) return 1 ;;
  esac
  case "$1" in
    --busy)
      [[ "$2" =~ ^[0-9]+$ ]] || { echo "--busy takes a count, not '$2'" >&2; return 1; }
      lr_busy="$2" ;;
    --user) lr_user="$2" ;;
    --build) lr_build="$2" ;;
    --repeat) lr_repeat="$2" ;;
    --seconds) lr_seconds="$2" ;;
  esac
}

# Checks the asked conditions, makes the folder the runs write into (owned by --user's user) and
# starts the busy loops.
lr_begin() {
  lr_launch=()
  if [[ $lr_realtime == 1 ]]; then lr_launch+=(chrt -f 10); fi
  lr_workdir="$(mktemp -d)"
  if [[ -n $lr_user ]]; then
    if [[ $(id -u) != 0 ]]; then
      echo "--user needs root (it changes the user of the runs)" >&2
      return 1
    fi
    if ! id -u "$lr_user" >/dev/null 2>&1; then
      echo "no user named '$lr_user'" >&2
      return 1
    fi
    chown "$lr_user:$(id -gn "$lr_user")" "$lr_workdir"
    # The user's own group: not every user has a group of its name (nobody's is nogroup).
    lr_launch+=(setpriv --reuid="$lr_user" --regid="$(id -g "$lr_user")" --init-groups
      env -u XDG_RUNTIME_DIR HOME="$lr_workdir" TMPDIR="$lr_workdir" USER="$lr_user" LOGNAME="$lr_user")
  fi
  local i
  for ((i = 0; i < lr_busy; i++)); do
    sh -c 'while :; do :; done' &
    lr_busy_pids+=("$!")
  done
}

# Stops the busy loops and a probe still running, and removes the runs' folder.
lr_end() {
  local pid
  for pid in "${lr_busy_pids[@]}" $lr_probe_pid; do kill "$pid" 2>/dev/null || true; done
  for pid in "${lr_busy_pids[@]}" $lr_probe_pid; do wait "$pid" 2>/dev/null || true; done
  lr_busy_pids=()
  lr_probe_pid=""
  [[ -z $lr_workdir ]] || rm -rf "$lr_workdir"
}

lr_run() {
  "${lr_launch[@]}" "$@"
}

# The machine's own stalls beside one run, started as the program is (priority and user): a thread
# that asks for the scheduling the engine's unit threads ask for, then only sleeps 1 ms at a time and
# notes how late each wake-up comes. STALL_PROBE is the probe's path.
lr_probe_start() {
  lr_probe_out="$lr_workdir/stall_probe.txt"
  (exec "${lr_launch[@]}" "$STALL_PROBE" --seconds "$1" >"$lr_probe_out") &
  lr_probe_pid=$!
}

# Waits for the probe; sets lr_probe_line (its line) and lr_stall_ms (the latest wake-up).
lr_probe_wait() {
  wait "$lr_probe_pid" || true
  lr_probe_pid=""
  lr_probe_line="$(cat "$lr_probe_out")"
  lr_stall_ms="$(sed -n 's/.*worst_ms=\([0-9.]*\).*/\1/p' "$lr_probe_out")"
  lr_stall_ms="${lr_stall_ms:-?}"
}

# The conditions of the run for its report line: what was asked (priority, busy loops, user) and
# the load average now.
lr_conditions() {
  printf '%s, %s busy loops, user %s, load %s' "$([[ $lr_realtime == 1 ]] && echo "chrt -f 10" || echo "normal priority asked")" \
    "$lr_busy" "${lr_user:-$(id -un)}" "$(cut -d' ' -f1-3 /proc/loadavg)"
}
