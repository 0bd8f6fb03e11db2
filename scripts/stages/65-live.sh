#!/usr/bin/env bash
# morvel-live against a JACK server with the dummy backend: bit-exactness, recordings, signals, period change, 30 s under the allocation counter.
#
# Builds the live tests in build-native (configured as the native stage does),
# then, in a private /dev/shm where the machine allows one (with_private_shm),
# starts a JACK server of its own (dummy backend, 48 kHz, 256 frames, named
# after this stage's PID), runs tests/live's server tests against it and stops
# it on every way out. About a minute and a half after the native stage.
# shellcheck source=scripts/stages/common.sh
source "$(dirname "$0")/common.sh"

build_dir=build-native

# The server and the tests; `65-live.sh --with-server` runs only this part.
server_tests() {
  # Clients never start a server of their own.
  export JACK_DEFAULT_SERVER=morvel-live-$$ JACK_NO_START_SERVER=1 JACK_NO_AUDIO_RESERVATION=1
  local log
  log=$(mktemp "${TMPDIR:-/tmp}/morvel-jackd.XXXXXX")
  on_exit "rm -f $log"
  echo "+ jackd -n $JACK_DEFAULT_SERVER -d dummy -r 48000 -p 256"
  jackd -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 256 >"$log" 2>&1 &
  local server=$!
  on_exit "kill $server 2>/dev/null && wait $server 2>/dev/null"
  for ((i = 0; i < 100; i++)); do
    jack_lsp >/dev/null 2>&1 && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  if ! jack_lsp >/dev/null 2>&1; then
    cat "$log"
    # JACK keeps a machine-wide table of eight servers in /dev/shm, which
    # servers that were killed outright leave full.
    if grep -q "Too many servers already active" "$log"; then
      skip "JACK's table of servers in /dev/shm is full (servers killed without cleanup)"
    fi
    fail "the JACK server $JACK_DEFAULT_SERVER (dummy backend) did not start"
  fi
  echo "JACK server $JACK_DEFAULT_SERVER: $(grep -o 'starting in [a-z-]* mode' "$log" || echo started)"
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
