#!/usr/bin/env bash
# Ardour builds and exports the README's DAW sessions headlessly: notes at pitch, in the track's timbre.
#
# The LV2 build, the README's four steps: a MIDI track with Morvel as its
# instrument, a mono audio track with the timbre feeding Morvel's sidechain
# through a send that Ardour adds before the track's fader, the audio track
# muted; no pin is mapped by hand. Each timbre (saw-like, square-like) is
# exported at Ardour buffers of 1024 and 64 samples and checked in full at
# 1024. At 64 the timbre holds only where the LV2 build drifts back to its
# default at a steady pace (a `steady` control, on by default): there the
# check is the full one, elsewhere pitch, dry leak and silence are checked
# and the harmonics shown. A control leaves the audio track unmuted: its own
# sound then reaches the export, and the check must fail.
#
# The VST 2 build, as an insert: an audio track whose audio is the timbre,
# Morvel as its first insert, a MIDI sidechain input wired to the plug-in's
# MIDI pin, and a MIDI track without instrument feeding it through a send.
# Controls show that the checks can fail: with the MIDI pin left unmapped,
# as Ardour leaves it, the notes are silent; the square export does not pass
# for the saw; the dry audio does not pass. Where the build has the LV2
# bundle, the same insert session with the LV2 insert must export the same
# samples.
#
# Ardour's Lua session tool builds the sessions
# (tests/daw/build_ardour_session.lua); its export tool exports the insert
# sessions (at its engine's 1024 samples), tests/daw/export_ardour_session.lua
# the four-step ones at a chosen buffer; tests/daw/check_daw_export checks
# every note's pitch, that the harmonics follow the track's audio and that
# the audio itself never passes.
#
# Ardour 7.3 sometimes crashes (heap corruption, mostly while shutting down)
# or hangs: a step that crashes or outlives its timeout is reported and run
# again, a few times; a step that ends with an error, and a wrong export,
# fail the stage. A crash after the step has said that its work is done
# (the session saved, the export written) is reported and the work kept:
# the checks of the export judge it.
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

# The newest Ardour whose Lua session tool is on the PATH: sets ardour_lua,
# ardour_export and ardour_lib.
find_ardour() {
  ardour_lua=$(compgen -c | grep -E '^ardour[0-9]+-lua$' | sort -V | tail -n 1 || true)
  [[ -n $ardour_lua ]] || return 1
  local version=${ardour_lua%-lua}
  ardour_export=$version-export
  ardour_lib=/usr/lib/$version
  command -v "$ardour_export" >/dev/null && [[ -x $ardour_lib/ardour-vst-scanner ]]
}

# Ardour, sox and fftw come from the one package list; where they cannot be
# installed the stage does not apply.
if ! find_ardour || ! command -v sox >/dev/null; then
  echo "Ardour or sox missing: installing the project's packages (scripts/install-deps.sh)"
  bash scripts/install-deps.sh || skip "Ardour cannot be installed here (scripts/install-deps.sh failed)"
  find_ardour || skip "Ardour is not installed after scripts/install-deps.sh"
fi
ardour_version=$("$ardour_lua" --version 2>&1 | head -n 1) ||
  skip "Ardour cannot run here: $ardour_lua --version failed: $ardour_version"

# The plug-in and the two programs of tests/daw, in the native build.
build="build-native"
mkdir -p "$build"
quiet "$build/daw-configure.log" configure "$build" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
defined() { grep -q "/$1\.dir\$" "$build/CMakeFiles/TargetDirectories.txt"; }
defined check_daw_export || fail "check_daw_export is not defined in $build: fftw3 missing"
targets=(morvel write_daw_notes check_daw_export)
lv2_bundle=""
if defined morvel_lv2; then
  targets+=(morvel_lv2)
  lv2_bundle=$build/lv2/morvel.lv2
fi
quiet "$build/daw-build.log" build "$build" --target "${targets[@]}"
plugin=$(plugin_binary "$build" morvel.so)
bin=$PWD/$build/bin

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

# ardour_step WHAT LOG DONE SCRATCH COMMAND...: runs one Ardour step with
# run_ardour. A crash (death by a signal) or a hang (the timeout) is reported
# and the step run again, SCRATCH (a file or folder the step makes; may be
# empty) removed first, up to ardour_attempts times. A crash is a sign that
# Ardour's memory was already damaged while it worked (on a loaded machine
# its headless export dies with heap errors in about one run of three, in
# free() as Lua collects its export profile, with no frame of the plug-in's
# on the stack; once such a run exported the unmuted control without the
# audio track), so
# its work is not trusted while attempts are left; only where the last
# attempt's log holds a line matching DONE (an extended regular expression;
# empty: none) is that work kept, to be checked below. Any other non-zero
# status is the step's own failure: answered at once.
ardour_crashes=0
ardour_step() {
  local what=$1 log=$2 done_line=$3 scratch=$4 attempt status
  shift 4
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
    if ((attempt == ardour_attempts)) && [[ -n $done_line ]] && grep -Eq "$done_line" "$log"; then
      echo "NOTE: $what: Ardour $how after finishing its work on the last attempt (above):" \
        "the result is kept, and checked below"
      return 0
    fi
    echo "NOTE: $what: Ardour $how, attempt $attempt of $ardour_attempts (log above)"
  done
  return "$status"
}

# Ardour runs its plug-in scanner only when asked; headless, it loads what
# the scanner has indexed.
ardour_step "the scan" "$work/scan.log" "" "" env LD_LIBRARY_PATH="$ardour_lib" \
  "$ardour_lib/ardour-vst-scanner" "$PWD/$plugin" ||
  fail "Ardour's scanner could not index $plugin (log above)"

# The export preset of export_ardour_session.lua, in Ardour's configuration.
mkdir -p "$XDG_CONFIG_HOME/${ardour_lua%-lua}/export"
cp tests/daw/float-wav.preset "$XDG_CONFIG_HOME/${ardour_lua%-lua}/export/"

# build_session NAME TYPE PLUGIN TIMBRE LAYOUT: builds $work/NAME with
# build_ardour_session.lua.
build_session() {
  local name=$1 type=$2 id=$3 timbre=$4 layout=$5
  ardour_step "$name: the session" "$work/$name-build.log" "^/.*\.ardour: " "$work/$name" \
    "$ardour_lua" tests/daw/build_ardour_session.lua "$work/$name" "$name" "$type" "$id" \
    "$work/$timbre.wav" "$frames" "$work/notes.mid" "$layout" ||
    fail "$name: Ardour could not build the session (log above)"
  grep -h '^/.*\.ardour: ' "$work/$name-build.log" || true
}

# session NAME TYPE PLUGIN TIMBRE LAYOUT: builds one insert session and
# exports it with Ardour's export tool, leaving $work/NAME.wav.
session() {
  local name=$1
  build_session "$@"
  ardour_step "$name: the export" "$work/$name-export.log" "" "$work/$name.wav" \
    "$ardour_export" -b float -o "$work/$name.wav" "$work/$name" "$name" ||
    fail "$name: Ardour could not export the session (log above)"
}

# export_at NAME BUFFER: exports $work/NAME with the engine at BUFFER samples,
# leaving $work/NAME-BUFFER.wav.
export_at() {
  local name=$1 buffer=$2
  ardour_step "$name: the export at $buffer" "$work/$name-$buffer-export.log" "^exported " \
    "$work/$name-$buffer.wav" "$ardour_lua" tests/daw/export_ardour_session.lua "$work/$name" \
    "$name" "$buffer" "$export_preset" "$work" "$name-$buffer" ||
    fail "$name: Ardour could not export the session at a buffer of $buffer (log above)"
  grep -h '^exported ' "$work/$name-$buffer-export.log" || true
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
expect_check 0 "$work/saw.wav" "$work/notes.mid" "$work/vst-saw.wav"
session vst-square LXVST Morvel square insert
expect_check 0 "$work/square.wav" "$work/notes.mid" "$work/vst-square.wav"

# Controls. Unmapped, the plug-in hears no notes: every note is silent.
session vst-unmapped LXVST Morvel saw unmapped
expect_check "$check_failed" "$work/saw.wav" "$work/notes.mid" "$work/vst-unmapped.wav"
if grep -q '^ok   note' "$work/check.log"; then
  fail "with the MIDI pin unmapped a note sounded: Ardour now maps it by itself?"
fi
# The square-like notes are not saw-like, and the dry timbre is no rendering.
expect_check "$check_failed" "$work/saw.wav" "$work/notes.mid" "$work/vst-square.wav"
expect_check "$check_failed" "$work/saw.wav" "$work/notes.mid" "$work/saw.wav"

if [[ -n $lv2_bundle ]]; then
  lv2_uri=$(sed -n 's/^<\([^>]*\)>$/\1/p' "$lv2_bundle/manifest.ttl" | head -n 1)
  [[ -n $lv2_uri ]] || fail "$lv2_bundle/manifest.ttl names no plug-in"
  export LV2_PATH
  LV2_PATH=$(dirname "$PWD/$lv2_bundle")
  session lv2-saw LV2 "$lv2_uri" saw insert
  expect_check 0 "$work/saw.wav" "$work/notes.mid" "$work/lv2-saw.wav"
  # Both inserts run one instrument, the LV2 build with the clean voices: both
  # exports pass the check, and their samples differ (compared as samples:
  # the files differ in the time stamp of their peak chunk anyway).
  sox -V1 "$work/vst-saw.wav" -t f32 "$work/vst-saw.f32"
  sox -V1 "$work/lv2-saw.wav" -t f32 "$work/lv2-saw.f32"
  if cmp -s "$work/vst-saw.f32" "$work/lv2-saw.f32"; then
    fail "the LV2 session's export is the VST session's: the LV2 build plays the VST build's voices"
  fi
  echo "LV2 and VST sessions: both checked, the LV2 build's clean voices in other samples"
  ran+=("LV2 saw insert")

  # The four steps. Whether the build drifts at a steady pace by default
  # decides how much is checked at short buffers.
  steady=$(LV2_PATH=$LV2_PATH lv2info "$lv2_uri" 2>/dev/null |
    awk '/Symbol: +steady$/ { port = 1 } port && /Default:/ { print $2; exit }')
  timbre_at_64=(--timbre-info)
  if [[ -n $steady ]] && awk -v d="$steady" 'BEGIN { exit !(d + 0 > 0) }'; then
    timbre_at_64=()
    echo "the LV2 build drifts at a steady pace by default: the timbre is checked at every buffer"
  else
    echo "the LV2 build has no steady drift on by default: at a buffer of 64 the timbre is" \
      "shown, not checked (pitch, leak and silence are)"
  fi
  for timbre in saw square; do
    build_session "lv2-$timbre-4steps" LV2 "$lv2_uri" "$timbre" instrument
    for buffer in "${buffers[@]}"; do
      export_at "lv2-$timbre-4steps" "$buffer"
      options=()
      ((buffer >= 1024)) || options=("${timbre_at_64[@]}")
      expect_check 0 "${options[@]}" "$work/$timbre.wav" "$work/notes.mid" \
        "$work/lv2-$timbre-4steps-$buffer.wav"
      ran+=("LV2 four steps $timbre at $buffer${options[*]:+ (timbre shown)}")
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
  echo "no LV2 bundle in $build: the LV2 session is not built"
fi
sessions=$(printf '%s, ' "${ran[@]}")
echo "daw: $ardour_version; sessions: ${sessions%, }"
((ardour_crashes == 0)) || echo "daw: Ardour crashed or hung $ardour_crashes times (reported above)"
