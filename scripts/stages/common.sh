# shellcheck shell=bash
# Helpers shared by the test stages. Each stage is a script in this folder,
# run by scripts/test-all.sh from the repository root; it exits 0 when it
# passes, 77 when it does not apply yet (skip), anything else when it fails.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."

jobs=${MORVEL_JOBS:-2}
export CTEST_OUTPUT_ON_FAILURE=1

# Prints the command, then runs it.
run() {
  echo "+ $*"
  "$@"
}

skip() {
  echo "SKIP: $*" >&2
  exit 77
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The renderer and the benchmarks: built when their folder exists (a stage's
# own arguments come later and win).
optional_parts() {
  local on_off
  on_off=$([[ -f programs/CMakeLists.txt ]] && echo ON || echo OFF)
  echo "-DMORVEL_PROGRAMS=$on_off"
  on_off=$([[ -f bench/CMakeLists.txt ]] && echo ON || echo OFF)
  echo "-DMORVEL_BENCHMARKS=$on_off"
}

# configure BUILD_DIR [cmake arguments...]: Release unless the arguments say otherwise.
configure() {
  local dir=$1
  shift
  local extra
  mapfile -t extra < <(optional_parts)
  run cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release "${extra[@]}" "$@"
}

build() {
  run cmake --build "$1" -j"$jobs"
}

run_ctest() {
  local dir=$1
  shift
  run ctest --test-dir "$dir" -j"$jobs" --timeout 600 "$@"
}

# True when the build tree defines the plug-in target `morvel`.
plugin_defined() {
  grep -q '/plugin/CMakeFiles/morvel\.dir$' "$1/CMakeFiles/TargetDirectories.txt" 2>/dev/null
}

# The plug-in binary of a build tree, or fail/skip if it is missing.
plugin_binary() {
  local dir=$1 name=$2
  if ! plugin_defined "$dir"; then
    skip "the plug-in target 'morvel' is not defined yet in $dir"
  fi
  [[ -f $dir/bin/$name ]] || fail "$dir/bin/$name was not built"
  echo "$dir/bin/$name"
}

# Prepares Wine for the stage: the prefix that test-all.sh made (booted here
# the first time), or a throw-away one when a stage runs on its own. The Wine
# server is kept running, so each program starts in well under a second, and
# its background services write to a log, never to our output pipes.
wine=${MORVEL_WINE:-/usr/lib/wine/wine64}
wineserver=$(dirname "$wine")/wineserver
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
wine_ready() {
  [[ -x $wine ]] || fail "no Wine at $wine (package wine64)"
  if [[ -z ${WINEPREFIX:-} ]]; then
    WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/morvel-wine.XXXXXX")
    export WINEPREFIX
    trap '"$wineserver" -k >/dev/null 2>&1 || true; rm -rf "$WINEPREFIX"' EXIT
  fi
  # The server keeps the registry in memory, so the marker is our own file.
  [[ -f $WINEPREFIX/.morvel-ready ]] && return 0
  local t0=$SECONDS
  "$wineserver" -p </dev/null >/dev/null 2>&1
  if ! "$wine" wineboot -i </dev/null >"$WINEPREFIX/wineboot.log" 2>&1 ||
    [[ ! -d $WINEPREFIX/drive_c/windows/system32 ]]; then
    cat "$WINEPREFIX/wineboot.log" >&2
    fail "wineboot did not set up $WINEPREFIX"
  fi
  touch "$WINEPREFIX/.morvel-ready"
  echo "Wine prefix $WINEPREFIX ready in $((SECONDS - t0)) s"
}

# Runs a 64-bit Windows program under Wine (after wine_ready).
wine_run() {
  cross/wine-run.sh "$@"
}
