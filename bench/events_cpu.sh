#!/usr/bin/env bash
# CPU of following the event stream for a few seconds, `tessavine events`
# next to curl on the same stream of the same daemon, and the libraries the
# command loads.
# Usage: bench/events_cpu.sh [path/to/tessavine] [more tessavine binaries...]
#        (RUNS=5 SECONDS_FOLLOW=5)
set -euo pipefail
cd "$(dirname "$0")/.."
binaries=("${@:-build/tessavine}")
runs=${RUNS:-5}
follow=${SECONDS_FOLLOW:-5}
work=$(mktemp -d)
home="$work/home"
daemon=${binaries[0]}
cleanup() {
  if [[ -e $home/daemon.json ]]; then
    kill -TERM "$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pid"])' "$home/daemon.json")" || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

"$daemon" ensure-running -home-dir "$home" -addr 127.0.0.1:0 >/dev/null
read -r addr token < <(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d["address"], d["token"])' "$home/daemon.json")

cpu() {  # user+system seconds of one run of "$@", stopped by SIGINT after $follow s
  local TIMEFORMAT='%3U %3S'
  { time timeout -s INT "$follow" "$@" >/dev/null 2>&1; } 2>"$work/time" || true
  awk '{printf "%.3f\n", $1 + $2}' "$work/time"
}

row() {  # name, then the command
  local name=$1 samples=()
  shift
  for ((i = 0; i < runs; i++)); do samples+=("$(cpu "$@")"); done
  sorted=($(printf '%s\n' "${samples[@]}" | sort -n))
  printf '%-40s median %s s  worst %s s  (%s)\n' "$name" "${sorted[$((runs / 2))]}" "${sorted[$((runs - 1))]}" \
    "${samples[*]}"
}

echo "CPU of ${follow} s on the event stream, $runs runs each:"
for bin in "${binaries[@]}"; do row "$bin events" "$bin" events -home-dir "$home"; done
row "curl -N" curl -sN -H "Authorization: Bearer $token" "http://$addr/api/events"

for bin in "${binaries[@]}"; do
  LD_DEBUG=files timeout -s INT 1 "$bin" events -home-dir "$home" >/dev/null 2>"$work/ld" || true
  printf '%-40s libraries loaded: %s, libcurl among them: %s\n' "$bin events" \
    "$(grep -c 'file=.*\[0\];  needed by\|file=.*\[0\];  dynamically loaded' "$work/ld" || true)" \
    "$(grep -q 'libcurl' "$work/ld" && echo yes || echo no)"
done
