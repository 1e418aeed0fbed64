#!/usr/bin/env bash
# `tessavine status` against a live daemon, from process start to exit
# (aim: under 5 ms). Prints the median and the worst of RUNS runs.
# Usage: bench/status.sh [path/to/tessavine]   (RUNS=200)
set -euo pipefail
cd "$(dirname "$0")/.."
tessavine=${1:-build/tessavine}
runs=${RUNS:-200}
home=$(mktemp -d)
pid=""
cleanup() {
  [[ -n $pid ]] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$home"
}
trap cleanup EXIT

"$tessavine" serve -home-dir "$home" -addr 127.0.0.1:0 >"$home/serve.out" 2>&1 &
pid=$!
for ((i = 0; i < 600; i++)); do
  grep -q '^running' "$home/serve.out" 2>/dev/null && break
  sleep 0.1
done
"$tessavine" status -home-dir "$home" >/dev/null

python3 - "$tessavine" "$home" "$runs" <<'PY'
import subprocess, sys, time
exe, home, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
times = []
for _ in range(runs):
    start = time.perf_counter_ns()
    subprocess.run([exe, "status", "-home-dir", home], stdout=subprocess.DEVNULL, check=True)
    times.append((time.perf_counter_ns() - start) / 1e6)
times.sort()
print(f"tessavine status, start to exit: median {times[len(times) // 2]:.2f} ms, "
      f"p90 {times[len(times) * 9 // 10]:.2f} ms, worst {times[-1]:.2f} ms over {runs} runs")
PY
