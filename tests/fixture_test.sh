#!/usr/bin/env bash
# The shell daemon fixture works end to end: start, an authorised request,
# a clean stop.
set -euo pipefail
tessavine=$1
home=$(mktemp -d)
source "$(dirname "$0")/fixture/daemon.sh"
trap '[[ -n ${TV_DAEMON_PID:-} ]] && kill -TERM "$TV_DAEMON_PID" 2>/dev/null; rm -rf "$home"' EXIT

tv_daemon_start "$tessavine" "$home" -demo
hello=$(tv_api GET /api/hello)
[[ $hello == *'"message"'* ]] || { echo "unexpected hello: $hello" >&2; exit 1; }
code=$(curl -sS -o /dev/null -w '%{http_code}' -H 'Authorization: Bearer wrong' "$TV_BASE_URL/api/hello")
[[ $code == 401 ]] || { echo "a wrong token got $code" >&2; exit 1; }
status=0
tv_daemon_stop || status=$?
TV_DAEMON_PID=
[[ $status == 0 ]] || { echo "serve exited $status" >&2; exit 1; }
[[ ! -e $home/daemon.json ]] || { echo "daemon.json left behind" >&2; exit 1; }
echo "1 passed, 0 failed"
