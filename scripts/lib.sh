# Functions the scripts share: the build folders, configure, build, and the
# time a stage took. Sourced, never run.

# tv_build_dir <sanitizer>: the build folder of a sanitizer ("" for none).
tv_build_dir() {
  case "$1" in
    address) echo build-asan ;;
    thread) echo build-tsan ;;
    *) echo build ;;
  esac
}

# tv_now: seconds since the epoch, with a fraction.
tv_now() { date +%s.%N; }

# tv_elapsed <start>: the time since start, as 9.3s or 12m05s.
tv_elapsed() {
  awk -v s="$1" -v e="$(tv_now)" 'BEGIN {
    d = e - s; if (d < 0) d = 0
    if (d < 60) printf "%.1fs\n", d; else printf "%dm%02ds\n", int(d / 60), int(d % 60) }'
}

# Lines that every build prints whether or not anything changed: the check
# of globbed folders, the version stamp and ninja's own "no work".
tv_routine_line() {
  [[ "$1" == *'Re-checking globbed directories...' ||
     "$1" == *'] Stamping the build version' ||
     "$1" == 'ninja: no work to do.' ]]
}

# tv_configure <dir> <sanitizer>: configures the folder when it has no build
# files yet; the output goes to standard output.
tv_configure() {
  [[ -f "$1/build.ninja" ]] && return 0
  cmake -S . -B "$1" -G Ninja -DTV_SANITIZE="$2"
}

# tv_build <dir> <sanitizer> <log> [target...]: configures when needed and
# builds the targets (all without any). Without a log, the output streams to
# standard error less the routine lines. With one, every line goes to the log
# and standard error shows one progress line, only once there is real work;
# a failure names the log. Returns the build's status.
tv_build() {
  local dir=$1 sanitizer=$2 log=$3
  shift 3
  local args=() msg="scripts/build: building ${*:-everything}"
  [[ $# -gt 0 ]] && args=(--target "$@")
  local start status
  start=$(tv_now)
  tv_shown=0
  shopt -s lastpipe
  set +e
  { tv_configure "$dir" "$sanitizer" && cmake --build "$dir" "${args[@]}"; } 2>&1 |
    tv_progress "$log" "$msg"
  status=${PIPESTATUS[0]}
  set -e
  if [[ $tv_shown -eq 1 ]]; then
    if [[ $status -eq 0 ]]; then
      echo " done in $(tv_elapsed "$start")" >&2
    else
      echo " failed" >&2
    fi
  fi
  if [[ $status -ne 0 && -n "$log" ]]; then
    echo "scripts/build: the build failed; its output is in $log" >&2
  fi
  return "$status"
}

# tv_progress <log> <message>: the filter behind tv_build; sets tv_shown once
# it has printed the progress line (it runs in the caller's shell: lastpipe).
tv_progress() {
  local log=$1 msg=$2 line tty=0
  [[ -t 2 ]] && tty=1
  while IFS= read -r line; do
    [[ -n "$log" ]] && printf '%s\n' "$line" >>"$log"
    tv_routine_line "$line" && continue
    if [[ -z "$log" ]]; then
      printf '%s\n' "$line" >&2
      continue
    fi
    if [[ $tv_shown -eq 0 ]]; then
      tv_shown=1
      printf '%s' "$msg" >&2
    fi
    if [[ $tty -eq 1 && "$line" =~ ^\[([0-9]+)/([0-9]+)\] ]]; then
      printf '\r\033[K%s [%s/%s]' "$msg" "${BASH_REMATCH[1]}" "${BASH_REMATCH[2]}" >&2
    fi
  done
}
