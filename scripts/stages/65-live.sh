#!/usr/bin/env bash
# morvel-live against a JACK server with the dummy backend: bit-exactness, recordings, signals, period change, 30 s under the allocation counter.
#
# Starts its own server (a name with this stage's PID in it, so that it never
# meets another one), runs tests/live's server tests against it from the
# native build, and stops it on every way out. About a minute and a half
# when build-native is up to date.
# shellcheck source=scripts/stages/common.sh
source "$(dirname "$0")/common.sh"

command -v jackd >/dev/null || skip "no jackd (Debian package jackd2)"

configure build-native -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
run cmake --build build-native -j"$jobs" --target test_live_jack test_live_realtime
[[ -x build-native/bin/test_live_jack ]] ||
  skip "morvel-live was not configured (JACK or soxr development files missing)"

server="morvel-stage-$$"
export JACK_DEFAULT_SERVER=$server
server_log=$(mktemp "${TMPDIR:-/tmp}/morvel-jackd.XXXXXX")
jackd -n "$server" -d dummy -r 48000 -p 256 >"$server_log" 2>&1 &
server_pid=$!
stop_server() {
  kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -f "$server_log"
}
trap stop_server EXIT

# "Too many servers already active" in the log: eight servers are registered
# on this machine, running or killed without stopping (jackd -n NAME of a
# killed one, stopped with Ctrl-C, frees its entry).
server_failed() {
  cat "$server_log" >&2
  fail "$1"
}
for _ in $(seq 100); do
  jack_lsp >/dev/null 2>&1 && break
  kill -0 "$server_pid" 2>/dev/null || server_failed "jackd did not start"
  sleep 0.1
done
jack_lsp >/dev/null 2>&1 || server_failed "jackd $server does not answer"
mode=$(grep -o 'starting in [a-z-]* mode' "$server_log" || echo "started")
echo "JACK server $server (dummy backend, 48000 Hz, 256 frames): $mode"

status=0
run build-native/bin/test_live_jack || status=1
run build-native/bin/test_live_realtime || status=1
exit "$status"
