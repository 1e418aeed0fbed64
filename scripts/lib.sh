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
# and standard error shows progress only once there is real work: one line
# kept up to date on a terminal, else a line when the work starts, one every
# TV_PROGRESS_SECONDS (30) while it lasts and one when it ends; a failure
# names the log. Returns the build's status.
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
    local end=" done in $(tv_elapsed "$start")"
    [[ $status -eq 0 ]] || end=" failed"
    if [[ -t 2 ]]; then
      echo "$end" >&2
    else
      echo "$msg$end" >&2
    fi
  fi
  if [[ $status -ne 0 && -n "$log" ]]; then
    echo "scripts/build: the build failed; its output is in $log" >&2
  fi
  return "$status"
}

# tv_progress <log> <message>: the filter behind tv_build; sets tv_shown once
# it has printed the first progress line (it runs in the caller's shell:
# lastpipe). Off a terminal, a read that waits past the next line's time
# gives up and prints it, so a long compile still shows the build is alive.
tv_progress() {
  local log=$1 msg=$2 line part="" chunk step="" tty=0 got
  local every=$((${TV_PROGRESS_SECONDS:-30} * 1000000)) next=0 start=0 now frac wait
  [[ -t 2 ]] && tty=1
  while :; do
    wait=()
    if [[ -n "$log" && $tty -eq 0 && $tv_shown -eq 1 ]]; then
      now=${EPOCHREALTIME//[!0-9]/}
      now=$((next > now + 1000 ? next - now : 1000))
      printf -v frac '%06d' $((now % 1000000))
      wait=(-t "$((now / 1000000)).$frac")
    fi
    got=0
    IFS= read -r "${wait[@]}" chunk || got=$?
    if [[ $got -gt 128 ]]; then
      # Timed out mid-line: keep what came and say where the build is.
      part+=$chunk
      tv_progress_line
      continue
    fi
    line=$part$chunk
    part=""
    [[ $got -eq 0 || -n "$line" ]] || break
    [[ -n "$log" ]] && printf '%s\n' "$line" >>"$log"
    if ! tv_routine_line "$line"; then
      if [[ -z "$log" ]]; then
        printf '%s\n' "$line" >&2
      else
        [[ "$line" =~ ^\[([0-9]+)/([0-9]+)\] ]] && step="[${BASH_REMATCH[1]}/${BASH_REMATCH[2]}]"
        if [[ $tv_shown -eq 0 ]]; then
          tv_shown=1
          start=${EPOCHREALTIME//[!0-9]/}
          next=$((start + every))
          if [[ $tty -eq 1 ]]; then printf '%s' "$msg" >&2; else printf '%s\n' "$msg" >&2; fi
        fi
        if [[ $tty -eq 1 && -n "$step" ]]; then
          printf '\r\033[K%s %s' "$msg" "$step" >&2
        elif [[ $tty -eq 0 && ${EPOCHREALTIME//[!0-9]/} -ge $next ]]; then
          tv_progress_line
        fi
      fi
    fi
    [[ $got -eq 0 ]] || break
  done
}

# tv_progress_line: tv_progress's timed line, with the step and the time so
# far; the next one is due a full period later.
tv_progress_line() {
  now=${EPOCHREALTIME//[!0-9]/}
  next=$((now + every))
  local s=$(((now - start) / 1000000))
  if ((s < 60)); then
    printf '%s %s%ds\n' "$msg" "${step:+$step }" "$s" >&2
  else
    printf '%s %s%dm%02ds\n' "$msg" "${step:+$step }" $((s / 60)) $((s % 60)) >&2
  fi
}

# The web app's folder and the files that decide what scripts/deps installs.
tv_app=daemon/internal/webui/app
tv_deps_inputs=(scripts/deps "$tv_app/package-lock.json")

# tv_deps_key: the stamp's text for the current inputs (their checksums).
tv_deps_key() { cksum "${tv_deps_inputs[@]}" 2>/dev/null || true; }

# tv_deps_fresh <stamp>: whether scripts/deps has nothing to do since it
# wrote the stamp: its inputs have not changed and the web app's packages are
# in place. Without a fork while no input is newer than the stamp; an input
# touched but unchanged renews the stamp.
tv_deps_fresh() {
  local stamp=$1 f newer=0 saved
  [[ -f "$stamp" && -f "$tv_app/node_modules/.package-lock.json" ]] || return 1
  for f in "${tv_deps_inputs[@]}"; do
    [[ "$f" -nt "$stamp" ]] && newer=1
  done
  [[ $newer -eq 1 ]] || return 0
  saved=$(<"$stamp")
  [[ "$saved" == "$(tv_deps_key)" ]] || return 1
  touch "$stamp"
}

# tv_git_head: sets tv_head to the checkout's commit, read from the files
# under .git without running git (it costs more than the rest of an
# up-to-date run); empty when there is no checkout.
tv_git_head() {
  tv_head=""
  local gitdir=.git common line ref sha name
  if [[ -f .git ]]; then
    read -r line <.git || return 0
    gitdir=${line#gitdir: }
    [[ "$gitdir" == /* ]] || gitdir=$PWD/$gitdir
  fi
  [[ -f "$gitdir/HEAD" ]] || return 0
  common=$gitdir
  if [[ -f "$gitdir/commondir" ]]; then
    read -r line <"$gitdir/commondir" || true
    [[ "$line" == /* ]] && common=$line || common=$gitdir/$line
  fi
  read -r line <"$gitdir/HEAD" || return 0
  if [[ "$line" != 'ref: '* ]]; then
    tv_head=$line
    return 0
  fi
  ref=${line#ref: }
  if [[ -f "$common/$ref" ]]; then
    read -r tv_head <"$common/$ref" || true
  elif [[ -f "$common/packed-refs" ]]; then
    while read -r sha name; do
      [[ "$name" == "$ref" ]] && { tv_head=$sha; break; }
    done <"$common/packed-refs"
  fi
  # A layout this does not know (a new ref store): ask git.
  [[ -n "$tv_head" ]] || tv_head=$(git rev-parse -q --verify HEAD 2>/dev/null || true)
}

# tv_run_fresh <dir> <stamp> <program...>: whether the programs in dir are
# what a build would make now: built, with the stamp written before their
# last build began, and since then no change of commit, of the build's
# configuration (its cache is no newer than <stamp>.cache, which
# tv_run_built left as old as the cache that build saw) or of any file in
# the source tree (a file added or removed changes its folder).
tv_run_fresh() {
  local dir=$1 stamp=$2 p saved newer
  shift 2
  [[ -f "$stamp" && -f "$stamp.cache" && ! "$dir/CMakeCache.txt" -nt "$stamp.cache" ]] || return 1
  for p in "$@"; do
    [[ -x "$dir/$p" ]] || return 1
  done
  tv_git_head
  read -r saved <"$stamp" || saved=""
  [[ "$saved" == "commit:$tv_head" ]] || return 1
  newer=$(find . \( -path ./.git -o -path './build*' -o -name node_modules -o -name .cache \) -prune \
    -o -newer "$stamp" -print -quit 2>/dev/null) || return 1
  [[ -z "$newer" ]]
}

# tv_run_building <stamp>: starts the stamp of a build about to begin.
tv_run_building() {
  tv_git_head
  echo "commit:$tv_head" >"$1.new"
}

# tv_run_built <dir> <stamp>: the build that tv_run_building announced has
# succeeded; its stamp holds. A configure step of its own may have rewritten
# the cache, which is no change to build for.
tv_run_built() {
  touch -r "$1/CMakeCache.txt" "$2.cache" 2>/dev/null || : >"$2.cache"
  mv -f "$2.new" "$2"
}
