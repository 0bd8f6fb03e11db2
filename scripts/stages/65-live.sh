#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# morvel-live against a JACK server with the dummy backend (bit-exactness and 30 s under the allocation counter, each with the LV2 bundle and the VST module; recordings, signals, faults, period changes), and under PipeWire with rate and period changes.
#
# Builds the live tests in build-native (configured as the native stage does),
# then, in a private /dev/shm where the machine allows one (with_private_shm),
# starts a JACK server of its own (dummy backend, 48 kHz, 256 frames, named
# after this stage's PID), runs tests/live's server tests against it and stops
# it on every way out. About four minutes after the native stage.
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
  run "$build_dir/bin/test_live_threads" || status=1
  return "$status"
}

if [[ ${1:-} == --with-server ]]; then
  server_tests
  exit
fi

# wait_for_port PORT PID LOG: waits up to 60 s for PORT to appear under
# PipeWire; fails, showing LOG, if it does not or if PID ends first.
wait_for_port() {
  local i
  for ((i = 0; i < 600; i++)); do
    pw-jack jack_lsp 2>/dev/null | grep -qx "$1" && return 0
    kill -0 "$2" 2>/dev/null || break
    sleep 0.1
  done
  cat "$3"
  fail "no port $1 under PipeWire (the client's output above)"
}

# PipeWire, which serves the JACK interface (pw-jack) and, unlike a JACK
# server, changes its rate and period under running clients. A PipeWire of
# its own (a private runtime folder, its default graph on the dummy driver,
# no session manager), morvel-live through pw-jack with a 220 Hz saw as the
# timbre and A4 held by jack_midiseq, recording; while the note is held the
# period goes to 64 frames, the rate to 44.1 and 96 kHz, the period to 1024.
# check_live_takes then reads each file of the take: at its true rate, the
# note at 440 Hz and saw-like everywhere, no gap inside.
pipewire_take() {
  local runtime dir i live_pid seq_pid status=0
  runtime=$(mktemp -d "${TMPDIR:-/tmp}/morvel-pipewire.XXXXXX")
  dir=$(mktemp -d "${TMPDIR:-/tmp}/morvel-pipewire-take.XXXXXX")
  on_exit "rm -rf $runtime $dir"
  chmod 700 "$runtime"
  export XDG_RUNTIME_DIR=$runtime
  unset JACK_DEFAULT_SERVER
  echo "+ pipewire (runtime $runtime)"
  pipewire >"$dir/pipewire.log" 2>&1 &
  on_exit "stop_process $!"
  for ((i = 0; i < 300; i++)); do
    pw-cli info 0 >/dev/null 2>&1 && break
    sleep 0.1
  done
  pw-cli info 0 >/dev/null 2>&1 || {
    cat "$dir/pipewire.log"
    fail "PipeWire did not start"
  }
  sox -n -r 48000 "$dir/saw.wav" synth 3 sawtooth 220 vol 0.5
  echo "+ pw-jack $build_dir/bin/morvel-live --quiet --input-file saw.wav --record take.wav"
  pw-jack "$build_dir/bin/morvel-live" --quiet --input-file "$dir/saw.wav" \
    --record "$dir/take.wav" >"$dir/live.log" 2>&1 &
  live_pid=$!
  on_exit "stop_process $live_pid"
  # Both clients' ports, waited for as long as a loaded machine may take.
  wait_for_port morvel:midi_in "$live_pid" "$dir/live.log"
  # A4 from one second after the sequencer starts, held for a minute.
  pw-jack jack_midiseq seq 2880000 48000 69 2800000 >"$dir/seq.log" 2>&1 &
  seq_pid=$!
  on_exit "stop_process $seq_pid"
  wait_for_port seq:out "$seq_pid" "$dir/seq.log"
  run pw-jack jack_connect seq:out morvel:midi_in
  sleep 2.7
  echo "+ period 64, rate 44100, rate 96000, period 1024, two seconds apart"
  pw-metadata -n settings 0 clock.force-quantum 64 >/dev/null
  sleep 2
  pw-metadata -n settings 0 clock.force-rate 44100 >/dev/null
  sleep 2
  pw-metadata -n settings 0 clock.force-rate 96000 >/dev/null
  sleep 2
  pw-metadata -n settings 0 clock.force-quantum 1024 >/dev/null
  sleep 2
  stop_process "$seq_pid"
  kill -INT "$live_pid"
  wait "$live_pid" || status=$?
  cat "$dir/live.log"
  ((status == 0)) || fail "morvel-live under PipeWire ended with status $status"
  for file in take.wav take-2.wav take-3.wav; do
    [[ -f $dir/$file ]] || fail "no $file: the take was not cut at each rate change"
  done
  run "$build_dir/bin/check_live_takes" 440 "$dir/take.wav" "$dir/take-2.wav" "$dir/take-3.wav" ||
    fail "the take under PipeWire lost the note, its pitch or its timbre"
}

for tool in jackd jack_lsp; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done
for tool in pipewire pw-jack pw-cli pw-metadata jack_midiseq jack_connect sox; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done
configure "$build_dir" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
build "$build_dir" --target test_live_jack test_live_realtime test_live_threads morvel-live morvel_lv2 \
  check_live_takes
status=0
with_private_shm "$0" --with-server || status=$?
((status != 77)) || skip "the JACK server could not start (above)"
((status == 0)) || fail "the live tests failed"
echo
echo "== PipeWire: rate and period changes while a note is held"
pipewire_take
