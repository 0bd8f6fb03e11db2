#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# LV2 bundle: metadata and schemas, same bits as the VST build, installed bundle, jalv under JACK.
#
# In build-native (configured as the native stage does, built here as far as
# needed): the LV2 tests of ctest (the plug-in against the VST path, the run()
# counts, the Turtle files against the LV2 schemas, the exports, and the lilv
# host's fixed session, whose hash must equal host_check's through the VST
# binary; the renderer's LV2 backend against its VST one); the lilv host under valgrind; lv2info on the build tree and on a
# bundle installed by `cmake --install` into a scratch prefix, each with only
# the bundle's folder on LV2_PATH (no LV2 core bundle: Morvel must still be
# filed as an instrument, as the lilv host checks too); then jalv
# running the plug-in under a JACK server of its own (dummy backend, named
# after this stage's PID, stopped on every exit), where one MIDI note must
# make sound. The JACK part runs in a mount namespace with a private
# /dev/shm where the machine allows one (root, or user namespaces), so no
# other JACK server on the machine can collide with it or fill JACK's table
# of servers; otherwise it shares /dev/shm and skips ("no mount
# namespaces") when that table is full. About 20 s after the native stage,
# 3 min from scratch on two cores.
# shellcheck source=scripts/stages/common.sh
source "$(dirname "$0")/common.sh"

uri=urn:vantrelmuskar:morvel
build_dir=build-native
scratch=$(mktemp -d "${TMPDIR:-/tmp}/morvel-lv2.XXXXXX")
on_exit 'rm -rf "$scratch"'
server=morvel-lv2-$$

trap 'exit 130' INT TERM

# ---- jalv under a JACK server with the dummy backend ------------------------
# jalv_check: starts the server, jalv with the plug-in and the note probe;
# everything it starts is stopped on exit.
jalv_check() {
  start_jack_server "$server" "$scratch/jackd.log" -r -d dummy -r 44100 -p 256

  # jalv reads commands from its input and ends at its end: hold a FIFO open.
  mkfifo "$scratch/jalv.in"
  client=morvel-$$
  echo "+ LV2_PATH=$build_dir/lv2 jalv -n $client -x $uri"
  LV2_PATH=$PWD/$build_dir/lv2 jalv -n "$client" -x "$uri" <"$scratch/jalv.in" \
    >"$scratch/jalv.log" 2>&1 &
  jalv_pid=$!
  on_exit "stop_process $jalv_pid"
  exec 3>"$scratch/jalv.in"
  on_exit 'exec 3>&-'
  # Every port, waited for as long as a loaded machine may take (60 s), or
  # until jalv ends.
  local wanted=("$client:timbre" "$client:out" "$client:midi_in") missing=() port
  for ((i = 0; i < 600; i++)); do
    ports=$(jack_lsp 2>/dev/null | grep "^$client:" || true)
    missing=()
    for port in "${wanted[@]}"; do
      grep -qxF "$port" <<<"$ports" || missing+=("$port")
    done
    ((${#missing[@]} > 0)) || break
    kill -0 "$jalv_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "$ports"
  if ((${#missing[@]} > 0)); then
    cat "$scratch/jalv.log"
    kill -0 "$jalv_pid" 2>/dev/null || fail "jalv ended before it showed the port(s) ${missing[*]} (its output above)"
    fail "jalv showed no port ${missing[*]} within 60 s (its output above)"
  fi
  run "$build_dir/bin/jack_note_probe" "$client:midi_in" "$client:out" || {
    cat "$scratch/jalv.log"
    fail "jalv: a MIDI note made no sound"
  }
  exec 3>&-
  echo "jalv ran Morvel under JACK ($server, dummy backend): a note made sound"
}

# The same script, run as `67-lv2.sh --jalv`, does only the jalv check: in a
# mount namespace of its own, whose private /dev/shm keeps this JACK server
# apart from every other on the machine.
if [[ ${1:-} == --jalv ]]; then
  jalv_check
  exit 0
fi

for tool in lv2info lv2ls jalv jackd jack_lsp valgrind; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done

configure "$build_dir" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
build "$build_dir" --target morvel morvel_lv2 host_check lv2_host_check test_lv2_plugin \
  test_lv2_state test_lv2_inline_display test_torture_realtime jack_note_probe morvel-render test_render_lv2

# ---- ctest: unit tests, schema validation, exports, same hash, renderer -----
run_ctest "$build_dir" -R '[Ll]v2'

# expect_lines LABEL TEXT PATTERN...: the lines of TEXT match the extended
# regular expressions in the order given (each pattern a later line).
expect_lines() {
  local label=$1 text=$2 missing
  shift 2
  missing=$(awk 'BEGIN { n = ARGC - 1; for (i = 1; i <= n; i++) { p[i] = ARGV[i]; delete ARGV[i] }; k = 1 }
    k <= n && $0 ~ p[k] { k++ }
    END { if (k <= n) print p[k] }' "$@" <<<"$text")
  if [[ -n $missing ]]; then
    echo "$text"
    fail "$label: no line matching '$missing' where expected"
  fi
}

# lv2info with only the bundle's folder on LV2_PATH, as in a host without the
# LV2 core bundle: the bundle itself must make Morvel an instrument.
check_lv2info() {
  local label=$1 path=$2 info
  echo "+ LV2_PATH=$path lv2info $uri"
  info=$(LV2_PATH=$path lv2info "$uri" 2>&1) || {
    echo "$info"
    fail "$label: lv2info does not find $uri"
  }
  # A port's two types come in either order: lv2info lists them as the
  # store holds them.
  local type='lv2core#(AudioPort|ControlPort|InputPort|OutputPort)|atom#AtomPort'
  expect_lines "$label" "$info" \
    "Name: +Morvel$" "Class: +Instrument Plugin$" "Bundle: +file://$path/morvel.lv2/$" \
    "Required Features: +http://lv2plug.in/ns/ext/urid#map$" \
    "Port 0:" "$type" "$type" "Symbol: +timbre$" "Name: +Timbre$" \
    "lv2core#isSideChain" \
    "Port 1:" "$type" "$type" "Symbol: +out$" \
    "Port 2:" "$type" "$type" "Symbol: +midi_in$" \
    "Port 3:" "$type" "$type" "Symbol: +dynamics$" "Name: +Dynamics$" \
    "Minimum: +0\.000000$" "Maximum: +1\.000000$" "Default: +0\.100000$" \
    "Port 4:" "$type" "$type" "Symbol: +decay$" "Name: +Decay$" \
    "Minimum: +0\.000000$" "Maximum: +5\.000000$" "Default: +1\.000000$"
  local listed
  listed=$(LV2_PATH=$path lv2ls 2>/dev/null | grep -cx "$uri" || true)
  [[ $listed == 1 ]] || fail "$label: lv2ls lists $uri $listed times"
  echo "$label: lv2info and lv2ls find Morvel with its class, feature and five ports"
}

# ---- valgrind over the lilv host: instances made and freed, two sessions ----
quiet "$scratch/valgrind.log" valgrind --leak-check=full \
  --show-leak-kinds=definite,indirect,possible \
  --errors-for-leak-kinds=definite,indirect,possible --error-exitcode=1 \
  "$build_dir/bin/lv2_host_check" "$build_dir/lv2/morvel.lv2"
echo "lv2_host_check under valgrind: no leaks, no memory errors"

# ---- lv2info on the build tree -----------------------------------------------
check_lv2info "build tree" "$PWD/$build_dir/lv2"

# ---- cmake --install into a scratch prefix -------------------------------------
prefix=$scratch/prefix
run cmake --install "$build_dir" --prefix "$prefix"
for file in lib/lv2/morvel.lv2/manifest.ttl lib/lv2/morvel.lv2/morvel.ttl lib/lv2/morvel.lv2/presets.ttl \
  lib/lv2/morvel.lv2/morvel.so lib/vst/morvel.so; do
  [[ -f $prefix/$file ]] || fail "cmake --install left no $file in the prefix"
done
check_lv2info "installed bundle" "$prefix/lib/lv2"
run "$build_dir/bin/lv2_host_check" "$prefix/lib/lv2/morvel.lv2"

# ---- jalv under JACK, in a private /dev/shm where the machine allows one ---
status=0
with_private_shm "$0" --jalv || status=$?
# A skip of the jalv check named its capability itself.
((status != 77)) || exit 77
((status == 0)) || fail "the jalv check failed"
