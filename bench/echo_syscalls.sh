#!/usr/bin/env bash
# System calls of `tessavine bridge serve` (all its threads) per keystroke
# echoed through `tessavine bridge attach` on a terminal, agent `cat` in raw
# mode: a count that other work on the machine does not sway, for builds
# whose echo times differ by less than a loaded machine's noise. Needs
# strace and python3.
# GAP_MS of quiet before each key (default 0) counts a person's typing: what
# the bridge does after a quiet spell, and meanwhile, falls on every key.
# Usage: bench/echo_syscalls.sh path/to/tessavine ...   (KEYS=500, GAP_MS=0)
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $# -eq 0 ]]; then
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
fi
for tessavine in "$@"; do
  python3 - "$tessavine" "${KEYS:-500}" "${GAP_MS:-0}" <<'PY'
import os, pty, select, shutil, signal, subprocess, sys, tempfile, time

exe, keys, gap = os.path.abspath(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]) / 1000
work = tempfile.mkdtemp()
sock = os.path.join(work, "b.sock")
serve = subprocess.Popen(
    [exe, "bridge", "serve", "--sock", sock, "--", "sh", "-c", "stty raw -echo; exec cat"],
    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
for _ in range(400):
    if os.path.exists(sock):
        break
    time.sleep(0.05)
client, term = pty.fork()  # the client on a terminal of its own, in its foreground
if client == 0:
    os.environ["TERM"] = "xterm-256color"
    os.execv(exe, [exe, "bridge", "attach", "--sock", sock])


def echo(key):
    while select.select([term], [], [], 0)[0]:
        os.read(term, 65536)
    os.write(term, key)
    shown, until = b"", time.time() + 5
    while key not in shown and time.time() < until:
        if select.select([term], [], [], 1)[0]:
            shown += os.read(term, 65536)


for _ in range(50):  # attached, the first screen drawn
    echo(b"k")
counts = os.path.join(work, "counts")
tasks = sum((["-p", t] for t in os.listdir(f"/proc/{serve.pid}/task")), [])
strace = subprocess.Popen(["strace", "-c", "-f", "-o", counts] + tasks, stderr=subprocess.DEVNULL)
time.sleep(1)
for i in range(keys):
    if gap:
        time.sleep(gap)
    echo(b"kvwy"[i % 4:i % 4 + 1])
strace.send_signal(signal.SIGINT)
strace.wait()
os.kill(client, signal.SIGTERM)
os.waitpid(client, 0)
serve.kill()
serve.wait()
print(f"{exe}: system calls per key over {keys} keys, {gap * 1000:.0f} ms apart")
for line in open(counts):
    f = line.split()
    # % time, seconds, usecs/call, calls, [errors,] syscall
    if len(f) >= 5 and f[0][0].isdigit() and int(f[3]) * 100 >= keys:
        print(f"  {f[-1]:16} {int(f[3]) / keys:.2f}")
shutil.rmtree(work)
PY
done
