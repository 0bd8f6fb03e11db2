#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Ardour builds and exports the README's DAW sessions headlessly: notes at pitch, in the track's timbre.
#
# The LV2 build, the README's four steps: a MIDI track with Morvel as its
# instrument, a mono audio track with the timbre feeding Morvel's sidechain
# through a send that Ardour adds before the track's fader, the audio track
# muted; no pin is mapped by hand. Each timbre (saw-like, square-like) is
# exported at Ardour buffers of 1024 and 64 samples and checked in full at
# both: the LV2 build drifts back to its default timbre at a steady pace by
# default (its `steady` control), so the timbre holds at 64 as well; were
# that default ever off, the check at 64 fails. A control leaves the audio
# track unmuted: its own sound then reaches the export, and the check must
# fail.
#
# The VST 2 build, as an insert: an audio track whose audio is the timbre,
# Morvel as its first insert, a MIDI sidechain input wired to the plug-in's
# MIDI pin, and a MIDI track without instrument feeding it through a send.
# Controls show that the checks can fail: with the MIDI pin left unmapped,
# as Ardour leaves it, the notes are silent; the square export does not pass
# for the saw; the dry audio does not pass. The same insert session with the
# LV2 insert must export the same samples. The LV2 sessions need the build's
# LV2 bundle: without it (lv2-dev missing) the stage fails under CI.
#
# Ardour's Lua session tool builds the sessions
# (tests/daw/build_ardour_session.lua, which saves only once both tracks'
# outputs reach the master bus) and exports them at a chosen buffer
# (tests/daw/export_ardour_session.lua); tests/daw/check_daw_export checks
# every note's pitch, that the harmonics follow the track's audio and that
# the audio itself never passes. Ardour's own export tool (ardour7-export)
# is not used: its exports of one session differ now and then (by up to
# 2e-4, also with Ardour's own synth), while the Lua export repeats bit for
# bit, which the comparison of the VST and LV2 inserts needs.
#
# Two faults of Ardour's, not Morvel's, once made the verdict a matter of
# luck. Ardour 7.3's AVX-512 mixing routines (x86_avx512f_mix_buffers_no_gain,
# mix_buffers_with_gain, copy_vector) write past the end of their buffer now
# and then, depending on where the heap puts it (so load makes it worse):
# about one export in four crashed, with Morvel, with Ardour's own synth or
# with no plug-in at all (an abort in free() as Lua collects, or signal 11:
# where the damage is noticed, not where it is done). So every Ardour process
# here runs with ARDOUR_FPU_FLAGS, Ardour's override of its processor
# detection, set by tests/daw/ardour_fpu_flags to every SIMD feature this
# processor has but AVX-512 (no crash in 144 exports so, and the same
# samples). And the session build saved, now and then, before Ardour's
# auto-connect had wired the new audio track to the master bus: such a
# session exports without the track (the unmuted control once passed so).
# build_ardour_session.lua now waits for those connections and checks them
# before it saves. A crash or a hang is still reported and the step run
# again in a fresh process, with what it made removed, a few times, as a
# safety net; the stage's last line and test-all's summary count them. A
# step that ends with an error, and a wrong export, fail the stage.
#
# Ardour runs with a throw-away home, so the user's configuration is never
# read or written; it finds the plug-in through LXVST_PATH and LV2_PATH,
# after its scanner has indexed the VST module. Every Ardour process runs in
# its own process group, which is stopped when it ends or the stage exits.
# Runtime: about two minutes after the native stage (each session about 10 s).
# shellcheck source=scripts/stages/common.sh
source "$(dirname "$0")/common.sh"

readonly sample_rate=48000
readonly timbre_seconds=7
readonly saw_hz=150     # 320 samples a cycle, no octave of any note played
readonly square_hz=200  # 240 samples a cycle, an even number: a symmetric square
readonly ardour_timeout=150   # seconds; a step takes about 10
readonly ardour_attempts=4
readonly check_failed=3 # check_daw_export's status when a check fails
readonly buffers=(1024 64)
readonly export_preset=5e1d7a52-4b8e-4c4a-9a6e-6d6f7276656c # tests/daw/float-wav.preset

# The newest Ardour whose Lua session tool is on the PATH: sets ardour_lua
# and ardour_lib.
find_ardour() {
  ardour_lua=$(compgen -c | grep -E '^ardour[0-9]+-lua$' | sort -V | tail -n 1 || true)
  [[ -n $ardour_lua ]] || return 1
  ardour_lib=/usr/lib/${ardour_lua%-lua}
  [[ -x $ardour_lib/ardour-vst-scanner ]]
}

# Ardour, sox and fftw come from the one package list.
if ! find_ardour || ! command -v sox >/dev/null; then
  echo "Ardour or sox missing: installing the project's packages (scripts/install-deps.sh)"
  bash scripts/install-deps.sh || echo "scripts/install-deps.sh failed"
  command -v sox >/dev/null || missing_package "sox is missing" sox
  find_ardour || missing_package "no Ardour with its Lua session tool and VST scanner" ardour
fi
ardour_version=$("$ardour_lua" --version 2>&1 | head -n 1) ||
  unable "Ardour cannot run here: $ardour_lua --version failed: $ardour_version"

# The plug-in and the programs of tests/daw, in the native build.
build="build-native"
mkdir -p "$build"
quiet "$build/daw-configure.log" configure "$build" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
defined() { grep -q "/$1\.dir\$" "$build/CMakeFiles/TargetDirectories.txt"; }
defined check_daw_export || fail "check_daw_export is not defined in $build: fftw3 missing"
targets=(morvel write_daw_notes check_daw_export ardour_fpu_flags)
lv2_bundle=""
if defined morvel_lv2; then
  targets+=(morvel_lv2)
  lv2_bundle=$build/lv2/morvel.lv2
fi
quiet "$build/daw-build.log" build "$build" --target "${targets[@]}"
plugin=$(plugin_binary "$build" morvel.so)
bin=$PWD/$build/bin

# Ardour without its AVX-512 routines (above), in every process it runs.
if [[ $(uname -m) == x86_64 || $(uname -m) == i?86 ]]; then
  fpu=$("$bin/ardour_fpu_flags") || fail "ardour_fpu_flags could not read this processor's features"
  export ARDOUR_FPU_FLAGS=${fpu%% *}
  if ! [[ $ARDOUR_FPU_FLAGS =~ ^[0-9]+$ ]] || ((ARDOUR_FPU_FLAGS == 0 || (ARDOUR_FPU_FLAGS & 0x80) != 0)); then
    fail "ardour_fpu_flags answered '$fpu'"
  fi
  stage_path "$ardour_version, ARDOUR_FPU_FLAGS=$fpu"
else
  stage_path "$ardour_version on $(uname -m): no AVX-512 routines to keep Ardour from"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/morvel-daw.XXXXXX")
on_exit 'rm -rf "$work"'
ardour_group=""
on_exit '[[ -z $ardour_group ]] || kill -KILL -- "-$ardour_group" 2>/dev/null'

# A home of its own: Ardour's configuration, plug-in cache and scan log.
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_CACHE_HOME=$work/home/.cache
mkdir -p "$HOME"
export LXVST_PATH
LXVST_PATH=$(dirname "$PWD/$plugin")

# run_ardour LOG COMMAND...: runs an Ardour program in a process group of its
# own, so that it and any helper it starts are stopped together.
run_ardour() {
  local log=$1 status=0
  shift
  echo "+ $*"
  setsid timeout -k 10 "$ardour_timeout" "$@" </dev/null >"$log" 2>&1 &
  ardour_group=$!
  wait "$ardour_group" || status=$?
  kill -KILL -- "-$ardour_group" 2>/dev/null || true
  ardour_group=""
  if ((status != 0)); then
    tail -n 20 "$log" >&2
    echo "exit status $status" >&2
  fi
  return "$status"
}

# Inputs: two timbres and the notes.
run sox -n -r "$sample_rate" -c 1 -b 16 "$work/saw.wav" synth "$timbre_seconds" sawtooth "$saw_hz" vol 0.5
run sox -n -r "$sample_rate" -c 1 -b 16 "$work/square.wav" synth "$timbre_seconds" square "$square_hz" vol 0.5
run "$bin/write_daw_notes" "$work/notes.mid"
frames=$(soxi -s "$work/saw.wav")

# ardour_step WHAT LOG SCRATCH COMMAND...: runs one Ardour step with
# run_ardour. A crash (death by a signal) or a hang (the timeout) is
# reported and the step run again in a fresh process, SCRATCH (a file or
# folder the step makes; may be empty) removed first, up to ardour_attempts
# times: a safety net only, since the known cause, Ardour's AVX-512
# routines, is switched off above. The work of a run that crashed is never
# kept, even when it had said it was done: a heap already damaged can spoil
# it. Any other non-zero status is the step's own failure: answered at once.
ardour_crashes=0
ardour_step() {
  local what=$1 log=$2 scratch=$3 attempt status
  shift 3
  for ((attempt = 1; attempt <= ardour_attempts; attempt++)); do
    [[ -z $scratch ]] || rm -rf "$scratch"
    status=0
    run_ardour "$log" "$@" || status=$?
    if ((status == 0)); then
      return 0
    fi
    if ((status != 124 && status <= 128)); then
      return "$status"
    fi
    ardour_crashes=$((ardour_crashes + 1))
    local how="crashed (signal $((status - 128)))"
    ((status != 124 && status != 137)) || how="hung (stopped after $ardour_timeout s)"
    echo "NOTE: $what: Ardour $how, attempt $attempt of $ardour_attempts (log above);" \
      "$( ((attempt < ardour_attempts)) && echo "run again in a fresh process" || echo "no attempt left")"
    [[ -z $scratch ]] || rm -rf "$scratch"
  done
  return "$status"
}

# Ardour runs its plug-in scanner only when asked; headless, it loads what
# the scanner has indexed.
ardour_step "the scan" "$work/scan.log" "" env LD_LIBRARY_PATH="$ardour_lib" \
  "$ardour_lib/ardour-vst-scanner" "$PWD/$plugin" ||
  fail "Ardour's scanner could not index $plugin (log above)"

# The export preset of export_ardour_session.lua, in Ardour's configuration.
mkdir -p "$XDG_CONFIG_HOME/${ardour_lua%-lua}/export"
cp tests/daw/float-wav.preset "$XDG_CONFIG_HOME/${ardour_lua%-lua}/export/"

# build_session NAME TYPE PLUGIN TIMBRE LAYOUT: builds $work/NAME with
# build_ardour_session.lua.
build_session() {
  local name=$1 type=$2 id=$3 timbre=$4 layout=$5
  ardour_step "$name: the session" "$work/$name-build.log" "$work/$name" \
    "$ardour_lua" tests/daw/build_ardour_session.lua "$work/$name" "$name" "$type" "$id" \
    "$work/$timbre.wav" "$frames" "$work/notes.mid" "$layout" ||
    fail "$name: Ardour could not build the session (log above)"
  grep -h '^/.*\.ardour: ' "$work/$name-build.log" || fail "$name: the session build printed no summary"
}

# export_at NAME BUFFER: exports $work/NAME with the engine at BUFFER samples,
# leaving $work/NAME-BUFFER.wav.
export_at() {
  local name=$1 buffer=$2
  ardour_step "$name: the export at $buffer" "$work/$name-$buffer-export.log" \
    "$work/$name-$buffer.wav" "$ardour_lua" tests/daw/export_ardour_session.lua "$work/$name" \
    "$name" "$buffer" "$export_preset" "$work" "$name-$buffer" ||
    fail "$name: Ardour could not export the session at a buffer of $buffer (log above)"
  grep -h '^exported ' "$work/$name-$buffer-export.log" || fail "$name: the export printed no summary"
  [[ -s $work/$name-$buffer.wav ]] || fail "$name: the export wrote no $work/$name-$buffer.wav"
}

# session NAME TYPE PLUGIN TIMBRE LAYOUT: builds one insert session and
# exports it at a buffer of 1024, leaving $work/NAME-1024.wav.
session() {
  build_session "$@"
  export_at "$1" 1024
}

# expect_check STATUS TIMBRE NOTES EXPORT: runs the check, which must end
# with STATUS; prints every line of a check that must pass or that ends
# otherwise than it must, and the summary of a control that fails as it must.
expect_check() {
  local want=$1 status=0
  shift
  echo "+ check_daw_export $*"
  "$bin/check_daw_export" "$@" >"$work/check.log" 2>&1 || status=$?
  if ((status == want && want != 0)); then
    echo "  fails as it must: $(tail -n 1 "$work/check.log")"
  else
    cat "$work/check.log"
  fi
  ((status == want)) || fail "check_daw_export $*: exit status $status, expected $want"
}

ran=("VST saw" "VST square" "VST unmapped MIDI pin")
session vst-saw LXVST Morvel saw insert
expect_check 0 "$work/saw.wav" "$work/notes.mid" "$work/vst-saw-1024.wav"
session vst-square LXVST Morvel square insert
expect_check 0 "$work/square.wav" "$work/notes.mid" "$work/vst-square-1024.wav"

# Controls. Unmapped, the plug-in hears no notes: every note is silent.
session vst-unmapped LXVST Morvel saw unmapped
expect_check "$check_failed" "$work/saw.wav" "$work/notes.mid" "$work/vst-unmapped-1024.wav"
if grep -q '^ok   note' "$work/check.log"; then
  fail "with the MIDI pin unmapped a note sounded: Ardour now maps it by itself?"
fi
# The square-like notes are not saw-like, and the dry timbre is no rendering.
expect_check "$check_failed" "$work/saw.wav" "$work/notes.mid" "$work/vst-square-1024.wav"
expect_check "$check_failed" "$work/saw.wav" "$work/notes.mid" "$work/saw.wav"

if [[ -n $lv2_bundle ]]; then
  lv2_uri=$(sed -n 's/^<\([^>]*\)>$/\1/p' "$lv2_bundle/manifest.ttl" | head -n 1)
  [[ -n $lv2_uri ]] || fail "$lv2_bundle/manifest.ttl names no plug-in"
  export LV2_PATH
  LV2_PATH=$(dirname "$PWD/$lv2_bundle")
  session lv2-saw LV2 "$lv2_uri" saw insert
  expect_check 0 "$work/saw.wav" "$work/notes.mid" "$work/lv2-saw-1024.wav"
  # Both inserts run one instrument, the LV2 build with the capture that
  # follows the pitch and the clean voices: both exports pass the check, and
  # their samples differ (compared as samples: the files differ in the time
  # stamp of their peak chunk anyway).
  sox -V1 "$work/vst-saw-1024.wav" -t f32 "$work/vst-saw.f32"
  sox -V1 "$work/lv2-saw-1024.wav" -t f32 "$work/lv2-saw.f32"
  if cmp -s "$work/vst-saw.f32" "$work/lv2-saw.f32"; then
    fail "the LV2 session's export is the VST session's: the LV2 build plays the VST build's voices"
  fi
  echo "LV2 and VST sessions: both checked, the LV2 build's clean voices in other samples"
  ran+=("LV2 saw insert")

  # The four steps, checked in full at every buffer.
  for timbre in saw square; do
    build_session "lv2-$timbre-4steps" LV2 "$lv2_uri" "$timbre" instrument
    for buffer in "${buffers[@]}"; do
      export_at "lv2-$timbre-4steps" "$buffer"
      expect_check 0 "$work/$timbre.wav" "$work/notes.mid" "$work/lv2-$timbre-4steps-$buffer.wav"
      ran+=("LV2 four steps $timbre at $buffer")
    done
  done
  # Control: with the audio track left unmuted its own sound is heard
  # before the first note and under every note.
  build_session lv2-unmuted LV2 "$lv2_uri" saw instrument-unmuted
  export_at lv2-unmuted 1024
  expect_check "$check_failed" "$work/saw.wav" "$work/notes.mid" "$work/lv2-unmuted-1024.wav"
  grep -q '^FAIL silent before the first note' "$work/check.log" ||
    fail "with the audio track unmuted nothing was heard before the first note: is it muted?"
  ran+=("LV2 four steps, audio track unmuted")
else
  left_out "the LV2 sessions: no LV2 bundle in $build (lv2-dev missing; scripts/install-deps.sh installs it)"
fi
sessions=$(printf '%s, ' "${ran[@]}")
echo "daw: $ardour_version; sessions: ${sessions%, }"
if ((ardour_crashes > 0)); then
  echo "daw: Ardour crashed or hung $ardour_crashes times, each step run again in a fresh process (above)"
  report note "Ardour crashed or hung $ardour_crashes times; each such step was run again in a fresh process"
fi
