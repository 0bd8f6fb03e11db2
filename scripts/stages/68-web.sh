#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Web page: the instrument in WebAssembly gives the native bits, under node and in headless Chromium.
#
# build-web (cross/toolchain-wasm32.cmake: Debian's clang 14 for wasm32-wasi,
# wasm-opt) builds morvel.wasm and the page into build-web/web/, and the
# instrument's tests (the tracker, the voices, the blocks with their
# no-subnormal cases, the audio path against its reference), which ctest runs
# under node's WASI. Then the host check's fixed session, played through the
# web interface by web/page/fixed-session.js under node, must hash as the
# native host check does through the VST plug-in (build-native, built here as
# far as needed). Last, in Debian's chromium driven headless by puppeteer-core
# (installed by `npm ci` from web/package-lock.json, never downloading a
# browser) against the page served by python3's http.server on a free port:
# the same session inside the audio worklet, an offline render against
# web_replay's native replay of the same 128-frame blocks, twice, the fake
# microphone and a note at its pitch, the controls from the keyboard and the
# recording's download (web/tests/browser.mjs). The stage skips, after the
# node checks, only where Debian has no chromium for this machine's
# architecture; a chromium that is missing otherwise, or that is there and
# does not start, fails it under CI. MORVEL_WEB_BENCH=1 adds the block
# path's cost in node and in the worklet. About 2 minutes from scratch after
# the native stage (132 s on 2026-12-13 on two shared cores).
# shellcheck source=scripts/stages/common.sh
source "$(dirname "$0")/common.sh"

build_dir=build-web
scratch=$(mktemp -d "${TMPDIR:-/tmp}/morvel-web.XXXXXX")
on_exit 'rm -rf "$scratch"'

for tool in clang++-14 wasm-ld-14 wasm-opt node npm python3; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done
[[ -f /usr/lib/wasm32-wasi/libc.a ]] || fail "wasi-libc is missing (scripts/install-deps.sh installs it)"
chromium=/usr/bin/chromium
stage_path "wasm32 by $(clang++-14 --version | head -1), under node $(node --version); browser: $(
  "$chromium" --version 2>/dev/null || echo "no chromium at $chromium"
)"

# ---- the wasm build and the instrument's tests under node -----------------
configure "$build_dir" -DCMAKE_TOOLCHAIN_FILE=cross/toolchain-wasm32.cmake -DMORVEL_TESTS=ON
build "$build_dir"
run_ctest "$build_dir"
page=$build_dir/web
ls -l "$page"
echo "morvel.wasm: $(stat -c %s "$page/morvel.wasm") bytes, $(gzip -9c "$page/morvel.wasm" | wc -c) gzipped"

# ---- the fixed session: native host check against the wasm under node -----
[[ -f build-native/CMakeCache.txt ]] || configure build-native -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
build build-native --target morvel host_check web_replay own_session
hash_of() {
  sed -n 's/^output-hash \([0-9a-f]*\) .*/\1/p' <<<"$1"
}
echo "+ build-native/bin/host_check build-native/bin/morvel.so"
native_out=$(build-native/bin/host_check build-native/bin/morvel.so) || {
  echo "$native_out"
  fail "the native host check failed"
}
native=$(hash_of "$native_out")
[[ -n $native ]] || fail "the native host check printed no output-hash line"
bench=()
[[ ${MORVEL_WEB_BENCH:-0} == 1 ]] && bench=(--bench)
echo "+ node web/tests/node-check.mjs $page ${bench[*]}"
node_out=$(node web/tests/node-check.mjs "$page" "${bench[@]}") || {
  echo "$node_out"
  fail "the web module failed under node"
}
echo "$node_out"
wasm=$(hash_of "$node_out")
printf '%-36s %s\n' "native host check (VST plug-in)" "$native" "wasm under node" "$wasm"
[[ $wasm == "$native" ]] || fail "the wasm build under node renders the fixed session differently"
# The page's own way to play it: the capture that follows the pitch.
echo "+ build-native/bin/own_session --capture pitch"
own_native=$(hash_of "$(build-native/bin/own_session --capture pitch)")
own_wasm=$(sed -n 's/^own-output-hash \([0-9a-f]*\) .*/\1/p' <<<"$node_out")
printf '%-36s %s\n' "native, pitch capture (own_session)" "$own_native" \
  "wasm under node, pitch capture" "$own_wasm"
[[ -n $own_wasm && $own_wasm == "$own_native" ]] ||
  fail "the wasm build under node renders the pitch capture's session differently"

# ---- the page in headless chromium ---------------------------------------
[[ -x $chromium ]] || missing_package "no chromium at $chromium (the node checks passed)" chromium
export PUPPETEER_SKIP_DOWNLOAD=1 PUPPETEER_SKIP_CHROME_DOWNLOAD=1
quiet "$scratch/npm.log" npm ci --prefix web --no-audit --no-fund --ignore-scripts

echo "+ python3 -m http.server 0 --bind 127.0.0.1 --directory $page"
python3 -u -m http.server 0 --bind 127.0.0.1 --directory "$page" >"$scratch/server.log" 2>&1 &
server=$!
on_exit "stop_process $server"
port=
for ((i = 0; i < 600; i++)); do
  port=$(sed -n 's/^Serving HTTP on [0-9.]* port \([0-9]*\).*/\1/p' "$scratch/server.log")
  [[ -n $port ]] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
[[ -n $port ]] || {
  cat "$scratch/server.log"
  kill -0 "$server" 2>/dev/null && fail "the page's server named no port within 60 s"
  fail "the page's server ended without serving (its output above)"
}
screenshot=()
[[ -n ${MORVEL_WEB_SCREENSHOT:-} ]] && screenshot=(--screenshot "$MORVEL_WEB_SCREENSHOT")
status=0
run node web/tests/browser.mjs --url "http://127.0.0.1:$port/" --session-hash "$native" \
  --replay build-native/bin/web_replay --work "$scratch/browser" --chromium "$chromium" \
  "${screenshot[@]}" "${bench[@]}" || status=$?
((status != 77)) || missing_package "no chromium at $chromium (the node checks passed)" chromium
((status == 0)) || fail "the page failed in chromium (above)"
