#!/usr/bin/env bash
# Ardour builds and exports the README's DAW session headlessly: notes at pitch, in the track's timbre.
#
# The session of "Using Morvel in a DAW": an audio track whose audio is the
# timbre, Morvel as its first insert, a MIDI sidechain input wired to the
# plug-in's MIDI pin, and a MIDI track without instrument feeding it through
# a send. Ardour's Lua session tool builds it (tests/daw/build_ardour_session.lua),
# its export tool renders it, and tests/daw/check_daw_export checks every
# note's pitch, that the harmonics follow the track's audio (a saw-like one
# gives saw-like notes, a square-like one weak even harmonics) and that the
# audio itself never passes. Controls show that the checks can fail: with
# the MIDI pin left unmapped, as Ardour leaves it, the notes are silent; the
# square export does not pass for the saw; the dry audio does not pass.
# Where the build has the LV2 bundle, the same session with the LV2 insert
# must pass the same checks and export the same samples.
#
# Ardour runs with a throw-away home, so the user's configuration is never
# read or written; it finds the plug-in through LXVST_PATH (and LV2_PATH),
# after its scanner has indexed the plug-in. Every Ardour process runs in its
# own process group, which is stopped when it ends or the stage exits.
# Runtime: about a minute after the native stage (each session about 10 s).
# shellcheck source=scripts/stages/common.sh
source "$(dirname "$0")/common.sh"

readonly sample_rate=48000
readonly timbre_seconds=7
readonly saw_hz=150     # 320 samples a cycle, no octave of any note played
readonly square_hz=200  # 240 samples a cycle, an even number: a symmetric square
readonly ardour_timeout=300
readonly check_failed=3 # check_daw_export's status when a check fails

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

# Ardour runs its plug-in scanner only when asked; headless, it loads what
# the scanner has indexed.
run_ardour "$work/scan.log" env LD_LIBRARY_PATH="$ardour_lib" "$ardour_lib/ardour-vst-scanner" \
  "$PWD/$plugin" || fail "Ardour's scanner could not index $plugin (log above)"

# session NAME TYPE PLUGIN TIMBRE [unmapped]: builds and exports one session,
# leaving $work/NAME.wav.
session() {
  local name=$1 type=$2 id=$3 timbre=$4
  shift 4
  run_ardour "$work/$name-build.log" "$ardour_lua" tests/daw/build_ardour_session.lua \
    "$work/$name" "$name" "$type" "$id" "$work/$timbre.wav" "$frames" "$work/notes.mid" "$@" ||
    fail "$name: Ardour could not build the session (log above)"
  grep -h '^/.*notes, MIDI pin' "$work/$name-build.log" || true
  run_ardour "$work/$name-export.log" "$ardour_export" -b float -o "$work/$name.wav" \
    "$work/$name" "$name" || fail "$name: Ardour could not export the session (log above)"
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
session vst-saw LXVST Morvel saw
expect_check 0 "$work/saw.wav" "$work/notes.mid" "$work/vst-saw.wav"
session vst-square LXVST Morvel square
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
  session lv2-saw LV2 "$lv2_uri" saw
  expect_check 0 "$work/saw.wav" "$work/notes.mid" "$work/lv2-saw.wav"
  # Both inserts run one instrument: their exports hold the same samples
  # (the files differ only in the time stamp of their peak chunk).
  sox -V1 "$work/vst-saw.wav" -t f32 "$work/vst-saw.f32"
  sox -V1 "$work/lv2-saw.wav" -t f32 "$work/lv2-saw.f32"
  cmp "$work/vst-saw.f32" "$work/lv2-saw.f32" ||
    fail "the LV2 session's export differs from the VST session's"
  echo "LV2 and VST sessions: the same samples"
  ran+=("LV2 saw")
else
  echo "no LV2 bundle in $build: the LV2 session is not built"
fi
sessions=$(printf '%s, ' "${ran[@]}")
echo "daw: $ardour_version; sessions: ${sessions%, }"
