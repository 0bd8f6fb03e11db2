#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Makes the timbre fixture set: recorded instrument and voice notes from
# Debian's General MIDI soundfont, and the synthetic inputs of
# timbre_fixture_synth, each 1.5 s, mono, peak at -6 dBFS, as 16-bit FLAC in
# tests/timbres/fixtures/, listed in tests/timbres/fixtures.tsv.
#
# The committed files are the fixtures: the tests need none of this. To make
# them again (Debian 12):
#
#   sudo apt-get install fluidsynth fluid-soundfont-gm sox libsox-fmt-base
#   cmake --build build --target timbre_fixture_synth
#   tests/timbres/make-fixtures.sh build
#
# The first argument is a configured build folder (default: build).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
soundfont=${SOUNDFONT:-/usr/share/sounds/sf2/FluidR3_GM.sf2}
synth="$build/bin/timbre_fixture_synth"
out="$here/fixtures"
manifest="$here/fixtures.tsv"
seconds=1.5

for tool in fluidsynth sox; do
  command -v "$tool" >/dev/null || {
    echo "make-fixtures.sh: $tool is missing (apt-get install fluidsynth sox)" >&2
    exit 1
  }
done
[[ -f $soundfont ]] || {
  echo "make-fixtures.sh: no soundfont at $soundfont (apt-get install fluid-soundfont-gm)" >&2
  exit 1
}
[[ -x $synth ]] || {
  echo "make-fixtures.sh: no $synth (cmake --build $build --target timbre_fixture_synth)" >&2
  exit 1
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Writes bytes given as two-digit hex words.
hex_bytes() {
  local b
  for b in "$@"; do
    printf '%b' "\\x$b"
  done
}

# A Standard MIDI File, type 0, 480 ticks per quarter at 120 bpm (960 ticks
# a second): program PROGRAM (0-based General MIDI number) on channel 1,
# note NOTE at velocity 100 from 0 for 2 s (1920 ticks = 8F 00 as a
# variable-length quantity), then the end of the track.
write_midi() {
  local program note path
  program=$(printf '%02X' "$1")
  note=$(printf '%02X' "$2")
  path=$3
  local track=(00 C0 "$program" 00 90 "$note" 64 8F 00 80 "$note" 40 00 FF 2F 00)
  {
    hex_bytes 4D 54 68 64 00 00 00 06 00 00 00 01 01 E0
    hex_bytes 4D 54 72 6B 00 00 00 "$(printf '%02X' "${#track[@]}")"
    hex_bytes "${track[@]}"
  } >"$path"
}

# name, family, General MIDI program (0-based), MIDI notes
instruments=(
  "violin strings 40 55 69 76"
  "cello strings 42 45 50 57"
  "strings strings 48 48 57 69"
  "flute woodwinds 73 69 72 79"
  "clarinet woodwinds 71 57 62 69"
  "oboe woodwinds 68 69 74"
  "saxophone woodwinds 65 57 62"
  "trumpet brass 56 60 67 69"
  "choir-aah sung 52 45 57 64"
  "voice-ooh sung 53 50 57 64"
  "acoustic-bass bass 32 40 45"
  "finger-bass bass 33 45 50"
  "nylon-guitar plucked 24 40 57 64"
  "piano piano 0 45 60 69"
  "church-organ organ 19 48 57 72"
)
names=(C C# D D# E F F# G G# A A# B)

mkdir -p "$out"
rm -f "$out"/*.flac
printf 'file\tfamily\tf0\tkind\tsource\n' >"$manifest"
for entry in "${instruments[@]}"; do
  read -r name family program notes <<<"$entry"
  for note in $notes; do
    label="$name-${names[note % 12]/\#/s}$((note / 12 - 1))"
    write_midi "$program" "$note" "$scratch/$label.mid"
    # Without reverb and chorus: the instrument's own sound.
    fluidsynth -q -n -i -R 0 -C 0 -g 0.5 -r 44100 -F "$scratch/$label.wav" \
      "$soundfont" "$scratch/$label.mid" >/dev/null
    # Without dither (-D), so that the files come out the same each time.
    sox -D "$scratch/$label.wav" -b 16 "$out/$label.flac" remix - trim 0 "$seconds" gain -n -6
    hz=$(awk -v n="$note" 'BEGIN { printf "%.2f", 440 * 2 ^ ((n - 69) / 12) }')
    printf 'fixtures/%s.flac\t%s\t%s\tsteady\trecorded\n' "$label" "$family" "$hz" >>"$manifest"
  done
done
"$synth" "$out" >>"$manifest"
du -ch "$out"/*.flac | tail -1
