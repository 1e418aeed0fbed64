#!/usr/bin/env bash
# The developer scripts, run against stand-ins for cmake, ctest, npm and the
# package database: what scripts/run shows while building, when all is up to
# date and on failure; scripts/test's help and its closing summary.
set -euo pipefail
# The repository made below names its author on each commit; nothing of the
# user's git setup counts.
export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1
src=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

passed=0
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=$((failed + 1))
}

# A checkout holding only the scripts and a web app folder, with the stand-ins
# first on PATH. FAKE_BUILD picks what the build does: "work" prints a real
# build's 300 lines, "none" only the lines every build prints, "slow" stays
# silent between two steps until the script has twice said where it is (a
# minute at most), "fail" breaks.
root=$tmp/repo
mkdir -p "$root/scripts" "$root/daemon/internal/webui/app" "$tmp/bin"
cp "$src"/scripts/{lib.sh,build,run,test,deps} "$root/scripts/"
echo '{}' >"$root/daemon/internal/webui/app/package-lock.json"
export FAKE_LOG=$tmp/calls FAKE_ERR=$tmp/err

cat >"$tmp/bin/dpkg-query" <<'EOF'
#!/usr/bin/env bash
echo "dpkg-query" >>"$FAKE_LOG"
for p in "$@"; do [[ $p == -* ]] || echo "$p install ok installed"; done
EOF
cat >"$tmp/bin/npm" <<'EOF'
#!/usr/bin/env bash
echo "npm $* notifier=${NPM_CONFIG_UPDATE_NOTIFIER:-} fund=${NPM_CONFIG_FUND:-} home=$HOME" >>"$FAKE_LOG"
mkdir -p node_modules && touch node_modules/.package-lock.json
echo "added 212 packages in 3s"
EOF
cat >"$tmp/bin/cmake" <<'EOF'
#!/usr/bin/env bash
echo "cmake $*" >>"$FAKE_LOG"
if [[ $1 == -S ]]; then
  mkdir -p "$4" && touch "$4/build.ninja" "$4/CMakeCache.txt"
  echo "-- The CXX compiler identification is GNU 12.2.0"
  echo "-- Configuring done"
  exit 0
fi
dir=$2
# As a build whose configuration changed: it configures again.
touch "$dir/CMakeCache.txt"
echo "[0/2] Re-checking globbed directories..."
case $FAKE_BUILD in
  none)
    echo "[1/1] Stamping the build version" ;;
  work)
    for i in $(seq 1 300); do echo "[$i/300] Building CXX object pkg/f$i.cpp.o"; done
    echo "warning: something the user need not see" ;;
  slow)
    echo "[1/2] Building CXX object pkg/slow.cpp.o"
    for _ in $(seq 1 600); do
      [[ $(grep -Ec '\[1/2\] [0-9]+s$' "$FAKE_ERR" 2>/dev/null) -ge 2 ]] && break
      sleep 0.1
    done
    echo "[2/2] Linking CXX executable tessavine" ;;
  fail)
    echo "[1/300] Building CXX object pkg/broken.cpp.o"
    echo "FAILED: pkg/broken.cpp.o"
    echo "pkg/broken.cpp:1:1: error: expected unqualified-id"
    exit 1 ;;
esac
cat >"$dir/tessavine" <<'PROG'
#!/usr/bin/env bash
if [[ $1 == help ]]; then echo "  serve    runs the daemon"; exit 0; fi
echo "PROGRAM $*"
PROG
cp "$dir/tessavine" "$dir/tessavine-desktop"
chmod +x "$dir/tessavine" "$dir/tessavine-desktop"
EOF
cat >"$tmp/bin/ctest" <<'EOF'
#!/usr/bin/env bash
echo "ctest $*" >>"$FAKE_LOG"
# What a test finds of the machine: its home, and the author git would guess.
echo "ctest home=$HOME entries=$(ls -A "$HOME" | wc -l)" >>"$FAKE_LOG"
echo "ctest author=$(git var GIT_AUTHOR_IDENT 2>/dev/null || echo none)" >>"$FAKE_LOG"
# The session it runs in: the sixth field of /proc's stat (procps may be missing).
read -r _ _ _ _ _ sid _ </proc/$$/stat
echo "ctest session-leader=$([[ $sid -eq $$ ]] && echo yes || echo no)" >>"$FAKE_LOG"
# FAKE_CTEST=hang: it runs until it is ended, with a test that has put
# itself in a process group of its own; both pids go to FAKE_PIDS.
if [[ ${FAKE_CTEST:-} == hang ]]; then
  set -m
  sleep 600 &
  echo "$$ $!" >"$FAKE_PIDS.new" && mv "$FAKE_PIDS.new" "$FAKE_PIDS"
  wait
fi
# As CTest, what it prints also goes to the file --output-log names.
log=/dev/null
while [[ $# -gt 0 ]]; do
  [[ $1 == --output-log ]] && log=$2
  shift
done
report() {
  echo "1/2 Test #1: A.B ....   Passed    0.01 sec"
  if [[ ${FAKE_CTEST:-} == fail ]]; then
    echo "2/2 Test #2: A.C ....***Failed    0.01 sec"
    echo
    echo "50% tests passed, 1 tests failed out of 2"
    echo
    echo "The following tests FAILED:"
    echo "	  2 - A.C (Failed)"
    return 8
  fi
  echo "2/2 Test #2: A.C ....   Passed    0.01 sec"
  echo
  echo "100% tests passed, 0 tests failed out of 2"
}
report | tee "$log"
exit "${PIPESTATUS[0]}"
echo
echo "Total Test time (real) =   0.03 sec"
EOF
chmod +x "$tmp"/bin/*
export PATH=$tmp/bin:$PATH

# run <expected status> <script> <args...>: runs a script with no terminal,
# its standard output in $out, standard error in $err.
out=$tmp/out
err=$tmp/err
run() {
  local want=$1 status=0
  shift
  : >"$FAKE_LOG"
  (cd "$tmp" && "$root/scripts/$@") </dev/null >"$out" 2>"$err" || status=$?
  [[ $status == "$want" ]] || fail "$*: status $status, want $want; stderr: $(cat "$err")"
}
check() {  # check <name> <condition...>
  local name=$1
  shift
  if "$@"; then passed=$((passed + 1)); else fail "$name"; fi
}
lines() { grep -c '' "$1" || true; }

# A fresh checkout: npm once, configure and build into a log, one line shown.
FAKE_BUILD=work run 0 run version
check "fresh run: npm ci without the update notice or funding" \
  grep -q 'npm ci .*--no-fund.* notifier=false fund=false' "$FAKE_LOG"
check "fresh run: only the two programs are built" \
  grep -qx 'cmake --build build --target tessavine tessavine-desktop' "$FAKE_LOG"
check "fresh run: the program's own output on standard output" \
  [ "$(cat "$out")" == "PROGRAM version" ]
check "fresh run: a line as the build starts and one as it ends (and npm's one line), no build chatter" \
  [ "$(grep -v '^scripts/deps: npm ci' "$err" | sed 's/ in .*//')" == "$(printf '%s\n' \
    'scripts/build: building tessavine tessavine-desktop' \
    'scripts/build: building tessavine tessavine-desktop done')" ]
check "fresh run: the chatter is in the log" \
  grep -q 'warning: something the user need not see' "$root/build/run.log"
check "fresh run: configure's output is in the log" \
  grep -q -- '-- Configuring done' "$root/build/run.log"

# Up to date: nothing at all before the program's output, and neither the
# package check nor the build runs.
FAKE_BUILD=none run 0 run version
check "up-to-date run: nothing on standard error" [ ! -s "$err" ]
check "up-to-date run: no configure" bash -c "! grep -q 'cmake -S' '$FAKE_LOG'"
check "up-to-date run: no package check and no build" [ ! -s "$FAKE_LOG" ]
check "up-to-date run: the program's output alone" [ "$(cat "$out")" == "PROGRAM version" ]

# What makes the next run build again, and only once: each change is made
# after an up-to-date run, then two runs follow.
git -C "$root" init -q -b main
git -C "$root" -c user.name=t -c user.email=t@t commit -q --allow-empty -m one
FAKE_BUILD=none run 0 run version
while IFS='|' read -r what change; do
  FAKE_BUILD=none run 0 run version
  check "$what: up to date before" [ ! -s "$FAKE_LOG" ]
  (cd "$root" && eval "$change")
  FAKE_BUILD=none run 0 run version
  check "$what: builds" grep -q '^cmake --build build ' "$FAKE_LOG"
  check "$what: the program runs" [ "$(cat "$out")" == "PROGRAM version" ]
  FAKE_BUILD=none run 0 run version
  check "$what: up to date after" [ ! -s "$FAKE_LOG" ]
done <<'ROWS'
an edited source file|sleep 0.01; touch scripts/build
a new source file|mkdir -p pkg; echo x >pkg/new.cpp
a removed source file|rm pkg/new.cpp
a new commit|git -c user.name=t -c user.email=t@t commit -q --allow-empty -m two
a commit on a packed branch|git pack-refs --all; git -c user.name=t -c user.email=t@t commit -q --allow-empty -m three
another branch checked out|git checkout -q -b other HEAD~1
a detached head|git checkout -q --detach main
a reconfigured build|sleep 0.01; touch build/CMakeCache.txt
ROWS

# The package check: a lockfile touched but the same needs none (the build
# still runs, the lockfile being in the tree); a changed one runs npm again.
touch "$root/daemon/internal/webui/app/package-lock.json"
FAKE_BUILD=none run 0 run version
check "lockfile touched: no package check" bash -c "! grep -q '^dpkg-query\|^npm' '$FAKE_LOG'"
echo '{"lockfileVersion": 3}' >"$root/daemon/internal/webui/app/package-lock.json"
FAKE_BUILD=none run 0 run version
check "lockfile changed: npm ci again" grep -q '^npm ci ' "$FAKE_LOG"
FAKE_BUILD=none run 0 run version
check "lockfile changed: once" [ ! -s "$FAKE_LOG" ]

# Off a terminal a long build says it is alive: a line with the step and the
# time at most every TV_PROGRESS_SECONDS, not only at the start and end.
touch "$root/scripts/build"
TV_PROGRESS_SECONDS=1 FAKE_BUILD=slow run 0 run version
check "slow build: timed progress lines with the step" \
  [ "$(grep -Ec '^scripts/build: building tessavine tessavine-desktop \[1/2\] [0-9]+s$' "$err")" -ge 2 ]
check "slow build: ends done" [ "$(tail -n 1 "$err" | sed 's/ in .*//')" == \
  'scripts/build: building tessavine tessavine-desktop done' ]

FAKE_BUILD=none run 0 run
check "no arguments: the daemon starts" [ "$(cat "$out")" == "PROGRAM serve" ]

# A failed build: the program does not start and the log is named.
touch "$root/scripts/build"
FAKE_BUILD=fail run 1 run version
check "failed build: the program does not start" [ ! -s "$out" ]
check "failed build: the log's path is shown" grep -q 'build/run.log' "$err"
check "failed build: at most three lines" [ "$(lines "$err")" -le 3 ]
check "failed build: the error is in the log" grep -q 'error: expected' "$root/build/run.log"

# scripts/test --help: its own usage, nothing built.
run 0 test --help
check "test --help: names scripts/test" grep -q '^usage: scripts/test ' "$out"
check "test --help: does not name scripts/build" bash -c "! grep -q 'scripts/build' '$out' '$err'"
check "test --help: builds nothing" [ ! -s "$FAKE_LOG" ]
run 2 test --bogus
check "test with a wrong flag: usage on standard error" grep -q '^usage: scripts/test ' "$err"

# scripts/test: one line per stage with its time, then CTest's closing line.
# (A changed lockfile: the packages install again.)
echo '{"lockfileVersion": 2}' >"$root/daemon/internal/webui/app/package-lock.json"
FAKE_BUILD=work run 0 test
for s in deps configure build tests; do
  check "test summary: a line for $s" grep -Eq "^  $s +[0-9.]+s$" "$out"
done
check "test summary: ends with CTest's closing line" \
  [ "$(tail -n 1 "$out")" == "100% tests passed, 0 tests failed out of 2" ]
# The tests run as on a fresh machine, the packages install as this user.
check "tests: an empty home of their own" \
  bash -c "grep -q '^ctest home=.* entries=0$' '$FAKE_LOG' && ! grep -qx 'ctest home=$HOME .*' '$FAKE_LOG'"
check "tests: git guesses no author" grep -qx 'ctest author=none' "$FAKE_LOG"
check "tests: a session of their own" grep -qx 'ctest session-leader=yes' "$FAKE_LOG"
check "tests: the packages install with the real home" grep -q "^npm ci .* home=$HOME$" "$FAKE_LOG"

FAKE_CTEST=fail FAKE_BUILD=none run 8 test
check "failed tests: the stage says so" grep -Eq '^  tests +[0-9.]+s \(failed, status 8\)$' "$out"
check "failed tests: ends with CTest's closing line" \
  [ "$(tail -n 1 "$out")" == "50% tests passed, 1 tests failed out of 2" ]

# A hangup of the terminal ends the run as an interrupt does. It reaches
# this script alone (the tests run in a session of their own), and the
# whole of that session ends, a test's own process group too.
gone() {  # gone <pid>: no process, or one that has exited
  local line
  [[ $1 =~ ^[0-9]+$ ]] || return 1
  read -r line 2>/dev/null </proc/"$1"/stat || return 0
  [[ ${line##*) } == Z* ]]
}
: >"$FAKE_LOG"
rm -f "$tmp/pids"
(cd "$tmp" && FAKE_CTEST=hang FAKE_PIDS=$tmp/pids FAKE_BUILD=none exec "$root/scripts/test") \
  </dev/null >"$out" 2>"$err" &
runner=$!
for ((i = 0; i < 600; i++)); do
  [[ -s $tmp/pids ]] && break
  sleep 0.1
done
check "hangup: the tests run" [ -s "$tmp/pids" ]
kill -HUP "$runner"
for ((i = 0; i < 600; i++)); do
  gone "$runner" && break
  sleep 0.1
done
check "hangup: the run ends" gone "$runner"
kill -KILL "$runner" 2>/dev/null || true
wait "$runner" || true
ctest_pid=none test_pid=none
[[ -s $tmp/pids ]] && read -r ctest_pid test_pid <"$tmp/pids"
check "hangup: CTest ends" gone "$ctest_pid"
check "hangup: a test in a process group of its own ends" gone "$test_pid"
check "hangup: the summary says the tests failed" \
  grep -Eq '^  tests +[0-9.]+s \(failed, status [0-9]+\)$' "$out"
for p in "$ctest_pid" "$test_pid"; do
  gone "$p" || kill -KILL "$p" 2>/dev/null || true
done

FAKE_BUILD=fail run 1 test
check "failed build: no tests run" bash -c "! grep -q '^ctest' '$FAKE_LOG'"
check "failed build: the summary names it" grep -Eq '^  build +[0-9.]+s \(failed, status 1\)$' "$out"

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
