#!/usr/bin/env bash
# Start-up and idle cost of the daemon:
#   1. `ensure-running` from its start to the printed URL, spawning a fresh
#      daemon each time (median and worst of RUNS);
#   2. an idle daemon's resident memory and CPU over SECONDS, empty and in
#      demo mode (aim: under 15 MB and under 1% of a core).
# Usage: bench/daemon_idle.sh [path/to/tessavine]   (RUNS=5 SECONDS_IDLE=60)
set -euo pipefail
cd "$(dirname "$0")/.."
tessavine=${1:-build/tessavine}
runs=${RUNS:-5}
idle=${SECONDS_IDLE:-60}
ticks=$(getconf CLK_TCK)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

now_ms() { date +%s%3N; }

stop_recorded() {  # SIGTERM to the daemon recorded in $1/daemon.json, then wait for it
  local pid
  pid=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pid"])' "$1/daemon.json")
  kill -TERM "$pid"
  while kill -0 "$pid" 2>/dev/null && [[ -e $1/daemon.json ]]; do sleep 0.05; done
}

times=()
for ((i = 0; i < runs; i++)); do
  home="$work/ensure-$i"
  start=$(now_ms)
  "$tessavine" ensure-running -home-dir "$home" -addr 127.0.0.1:0 >/dev/null
  times+=($(($(now_ms) - start)))
  stop_recorded "$home"
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
echo "ensure-running, spawn to URL: median ${sorted[$((runs / 2))]} ms, worst ${sorted[$((runs - 1))]} ms over $runs runs"

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

for mode in empty demo; do
  home="$work/idle-$mode"
  mkdir -p "$home"
  flags=()
  [[ $mode == demo ]] && flags=(-demo)
  "$tessavine" serve -home-dir "$home" -addr 127.0.0.1:0 "${flags[@]}" >"$home/out" 2>"$home/err" &
  pid=$!
  until grep -q '^  daemon:' "$home/out" 2>/dev/null; do sleep 0.05; done
  sleep 1
  before=$(cpu_ticks "$pid")
  sleep "$idle"
  after=$(cpu_ticks "$pid")
  rss=$(rss_kb "$pid")
  kill -TERM "$pid"
  wait "$pid"
  awk -v mode="$mode" -v rss="$rss" -v used=$((after - before)) -v hz="$ticks" -v s="$idle" \
    'BEGIN { printf "idle %s daemon over %ds: %.1f MB resident, %.2f%% of a core\n", mode, s, rss / 1024, 100 * used / hz / s }'
done
