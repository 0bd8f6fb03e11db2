#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Pictures of Ardour's own windows for the README's "Using Morvel in a DAW":
# the session of the four steps (built by tests/daw/build_ardour_session.lua,
# as the daw stage builds it), opened in Ardour's GUI on a virtual X server
# with a JACK server of its own (dummy backend), played, and photographed:
#
#   doc/daw/editor.png  the MIDI track with the notes and the muted audio track
#   doc/daw/mixer.png   the mixer strips: Morvel on the MIDI track, showing the
#                       wavetable it plays, and the send on the audio track
#   doc/daw/pins.png    Morvel's Pin Connections with the Sidechain lit
#
# Usage: scripts/daw-screenshots.sh [OUT-DIR]   (default doc/daw)
#
# Ardour's windows are driven with xdotool at the places where Ardour 7.3
# draws them on a 1400x900 screen; another Ardour may put them elsewhere, and
# the script then stops with the picture of the screen it did not expect
# (morvel-shots-screen.png in TMPDIR or /tmp). Needs the packages of scripts/install-deps.sh (Ardour,
# xvfb, xdotool, x11-apps, netpbm, jackd2, sox). About a minute.
# shellcheck source=scripts/stages/common.sh
source "$(dirname "$0")/stages/common.sh"

out=$PWD/${1:-doc/daw}
readonly width=1400 height=900

for tool in Xvfb xdotool xwd xwdtopnm pnmtopng pamcut jackd jack_lsp ardour ardour7-lua sox; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done

build="build-native"
quiet "$build/daw-configure.log" configure "$build" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
quiet "$build/daw-build.log" build "$build" --target morvel_lv2 write_daw_notes
uri=$(sed -n 's/^<\([^>]*\)>$/\1/p' "$build/lv2/morvel.lv2/manifest.ttl" | head -n 1)

work=$(mktemp -d "${TMPDIR:-/tmp}/morvel-shots.XXXXXX")
on_exit 'rm -rf "$work"'
# A home of Ardour's own: no user configuration read or written. The marker
# file tells Ardour that its first-run wizard has been through.
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_CACHE_HOME=$work/home/.cache
mkdir -p "$XDG_CONFIG_HOME/ardour7"
touch "$XDG_CONFIG_HOME/ardour7/.a7"
export LV2_PATH=$PWD/$build/lv2

# ---- The session ---------------------------------------------------------------
run sox -n -r 48000 -c 1 -b 16 "$work/saw.wav" synth 7 sawtooth 150 vol 0.5
run "$build/bin/write_daw_notes" "$work/notes.mid"
quiet "$work/build-session.log" ardour7-lua tests/daw/build_ardour_session.lua \
  "$work/morvel" morvel LV2 "$uri" "$work/saw.wav" "$(soxi -s "$work/saw.wav")" \
  "$work/notes.mid" instrument

# ---- X server, JACK server, Ardour ---------------------------------------------
# Xvfb picks a free display and writes its number into a file.
Xvfb -displayfd 3 -screen 0 "${width}x${height}x24" -nolisten tcp 3>"$work/display" \
  >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
on_exit "stop_process $xvfb_pid"
for ((i = 0; i < 100; i++)); do
  [[ ! -s $work/display ]] || break
  sleep 0.1
done
[[ -s $work/display ]] || fail "Xvfb did not start (log: $work/xvfb.log)"
DISPLAY=:$(head -n 1 "$work/display")
export DISPLAY
start_jack_server "morvel-shots-$$" "$work/jackd.log" -r -d dummy -r 48000 -p 1024

ardour -a -n "$work/morvel/morvel.ardour" >"$work/ardour.log" 2>&1 &
ardour_pid=$!
on_exit "stop_process $ardour_pid"

# snap FILE [WINDOW]: the window (default: the whole screen) as FILE.pnm.
snap() {
  if [[ -n ${2:-} ]]; then
    xwd -silent -id "$2" | xwdtopnm 2>/dev/null >"$1.pnm"
  else
    xwd -silent -root | xwdtopnm 2>/dev/null >"$1.pnm"
  fi
}
# give_up WHAT: fails with a picture of the screen.
give_up() {
  local shot=${TMPDIR:-/tmp}/morvel-shots-screen.png
  snap "$work/screen"
  pnmtopng "$work/screen.pnm" >"$shot"
  tail -n 20 "$work/ardour.log" >&2
  fail "$1 (the screen: $shot)"
}
# visible NAME-REGEX: the id of a visible window whose name matches, if any.
visible() { { xdotool search --onlyvisible --name "$1" 2>/dev/null || true; } | head -n 1; }
# at WINDOW X Y [BUTTON]: clicks at X,Y within WINDOW.
at() {
  xdotool mousemove --window "$1" "$2" "$3" click "${4:-1}"
  sleep 1
}

# Ardour asks once about the engine: a note without a title that the session
# was saved with another audio system (answered with Return), then its
# Audio/MIDI Setup, where JACK is chosen (the server is running already:
# "Connect to JACK"). There is no window manager: keys go to the window
# under the pointer.
echo "+ waiting for Ardour's editor window"
main=""
for ((i = 0; i < 90; i++)); do
  kill -0 "$ardour_pid" 2>/dev/null || give_up "Ardour has stopped"
  setup=$(visible '^Audio/MIDI Setup$')
  main=$(visible '^morvel - Ardour$')
  if [[ -n $setup ]]; then
    at "$setup" 287 49  # the audio system's list
    at "$setup" 239 72  # JACK
    at "$setup" 566 351 # Connect to JACK
  elif [[ -n $main ]]; then
    break
  else
    for window in $(xdotool search --onlyvisible --name '^$' 2>/dev/null || true); do
      # (A window may close while it is looked at.)
      geometry=$({ xdotool getwindowgeometry "$window" 2>/dev/null || true; } |
        awk '/Geometry/ { print $2 }')
      if [[ -n $geometry && $geometry != "${width}x${height}" && $geometry != 1x1 ]]; then
        xdotool mousemove --window "$window" 10 10 key Return 2>/dev/null || true
      fi
    done
  fi
  sleep 1
done
[[ -n $main ]] || give_up "Ardour's editor window did not appear"
sleep 3

# png NAME PNM X Y W H: cuts a part of a picture into OUT-DIR/NAME.png.
mkdir -p "$out"
png() {
  pamcut -left "$3" -top "$4" -width "$5" -height "$6" "$2" | pnmtopng -compression 9 >"$out/$1.png"
  echo "$out/$1.png: $5x$6"
}

# Steps 1, 2 and 4: the tracks in the editor.
snap "$work/editor" "$main"
png editor "$work/editor.pnm" 0 255 400 215

# Step 3 and the display: the mixer while the session plays (the space bar
# starts and stops it).
mainw=$(xdotool getwindowgeometry "$main" | awk '/Geometry/ { split($2, g, "x"); print g[1] }')
at "$main" $((mainw - 23)) 72 # the Mix button
xdotool key space
sleep 2.5
snap "$work/mixer" "$main"
xdotool key space
png mixer "$work/mixer.pnm" 276 108 224 588

at "$main" 318 195 3 # Morvel in the MIDI track's strip: its menu
at "$main" 390 302   # Pin Connections…
pins=$(visible '^Pin Configuration: Morvel$')
[[ -n $pins ]] || give_up "no Pin Connections window"
snap "$work/pins" "$pins"
read -r pinw pinh < <(xdotool getwindowgeometry "$pins" | awk '/Geometry/ { split($2, g, "x"); print g[1], g[2] }')
png pins "$work/pins.pnm" 0 0 "$pinw" "$pinh"
du -ch "$out"/*.png | tail -n 1
