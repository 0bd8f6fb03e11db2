#!/usr/bin/env bash
# morvel-live against a JACK server with the dummy backend: bit-exactness, recordings, signals, faults, period changes, 30 s under the allocation counter.
#
# Builds the live tests in build-native (configured as the native stage does),
# then, in a private /dev/shm where the machine allows one (with_private_shm),
# starts a JACK server of its own (dummy backend, 48 kHz, 256 frames, named
# after this stage's PID), runs tests/live's server tests against it and stops
# it on every way out. About three minutes after the native stage.
# shellcheck source=scripts/stages/common.sh
source "$(dirname "$0")/common.sh"

build_dir=build-native

# The server and the tests; `65-live.sh --with-server` runs only this part.
server_tests() {
  local log
  log=$(mktemp "${TMPDIR:-/tmp}/morvel-jackd.XXXXXX")
  on_exit "rm -f $log"
  start_jack_server "morvel-live-$$" "$log" -d dummy -r 48000 -p 256
  local status=0
  run "$build_dir/bin/test_live_jack" || status=1
  run "$build_dir/bin/test_live_realtime" || status=1
  return "$status"
}

if [[ ${1:-} == --with-server ]]; then
  server_tests
  exit
fi

for tool in jackd jack_lsp; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done
configure "$build_dir" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
build "$build_dir" --target test_live_jack test_live_realtime
status=0
with_private_shm "$0" --with-server || status=$?
((status != 77)) || skip "the JACK server could not start (above)"
((status == 0)) || fail "the live tests failed"
