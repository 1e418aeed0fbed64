#!/usr/bin/env bash
# Keystroke echo of several tessavine builds beside tmux, in interleaved
# rounds on one machine: each round runs BM_Echo of bench/bridge_bench (no
# watcher) once per build and gap, the builds in turn (A B C, A B C, ...), so
# a change of load hits them alike. The gaps are the quiet before each key:
# 0 sends the keys back to back, 15 and 100 (ms) as a person types. Prints
# every run, then per gap and build the medians over the rounds: bridge p50
# and p99, tmux p50, the CPU time each side spends per key (less swayed by
# other work than the times are), bridge p50 / tmux p50, and that ratio
# against the first build's in the same round.
# Usage: bench/echo_compare.sh NAME=path/to/tessavine ...   (ROUNDS=5, GAPS="0 15 100")
#   bench/echo_compare.sh before=/tmp/old/build/tessavine now=build/tessavine
# Another commit's tessavine, built for this alone:
#   git worktree add /tmp/old COMMIT
#   cmake -S /tmp/old -B /tmp/old/build -G Ninja -DTV_WEBUI=OFF \
#     -DBUILD_TESTING=OFF -DTV_BUILD_BENCHMARKS=OFF
#   cmake --build /tmp/old/build --target tessavine
# Pin it away from other work where the machine allows (taskset -c 4-7 ...),
# and say what the load was (uptime) next to the figures.
set -euo pipefail
cd "$(dirname "$0")/.."
bench=${BENCH:-build/bench/bridge_bench}
rounds=${ROUNDS:-5}
gaps=${GAPS:-0 15 100}
if [[ $# -eq 0 ]]; then
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
fi
uptime
python3 - "$bench" "$rounds" "$gaps" "$@" <<'PY'
import json, os, statistics, subprocess, sys

bench, rounds, gaps = sys.argv[1], int(sys.argv[2]), [int(g) for g in sys.argv[3].split()]
builds = [a.split("=", 1) for a in sys.argv[4:]]
keys = ["bridge_p50_us", "bridge_p99_us", "tmux_p50_us", "p50_ratio", "bridge_cpu_us_per_key",
        "tmux_cpu_us_per_key"]
runs = {(gap, name): [] for gap in gaps for name, _ in builds}
for r in range(1, rounds + 1):
    for gap in gaps:
        for name, exe in builds:
            env = dict(os.environ, TV_BENCH_TESSAVINE=os.path.abspath(exe))
            out = subprocess.run(
                [bench, f"--benchmark_filter=^BM_Echo/watcher:0/gap_ms:{gap}/",
                 "--benchmark_format=json"],
                env=env, capture_output=True, text=True, check=True).stdout
            got = json.loads(out)["benchmarks"][0]
            runs[(gap, name)].append(got)
            print(f"round {r} gap {gap:>3} ms {name:>10}: " +
                  "  ".join(f"{k} {got[k]:.3f}" for k in keys) + f"  lost {got['lost']:.0f}",
                  flush=True)
print(f"medians over {rounds} rounds (lowest-highest):")
for gap in gaps:
    first = runs[(gap, builds[0][0])]
    for name, _ in builds:
        got = runs[(gap, name)]
        med = {k: statistics.median(g[k] for g in got) for k in keys}
        ratios = sorted(g["p50_ratio"] for g in got)
        paired = sorted(g["p50_ratio"] / f["p50_ratio"] for g, f in zip(got, first))
        print(f"gap {gap:>3} ms {name:>10}: bridge p50 {med['bridge_p50_us']:.0f} us,"
              f" p99 {med['bridge_p99_us']:.0f} us; tmux p50 {med['tmux_p50_us']:.0f} us;"
              f" CPU per key {med['bridge_cpu_us_per_key']:.1f} us"
              f" (tmux {med['tmux_cpu_us_per_key']:.1f} us); p50 ratio to tmux"
              f" {med['p50_ratio']:.3f} ({ratios[0]:.3f}-{ratios[-1]:.3f}); against"
              f" {builds[0][0]} in the round {statistics.median(paired):.3f}"
              f" ({paired[0]:.3f}-{paired[-1]:.3f})")
PY
uptime
