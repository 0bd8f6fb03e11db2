#!/usr/bin/env bash
# Runs a 64-bit Windows program under Wine, quietly: the emulator of the
# MinGW x86_64 build, so ctest runs the Windows test programs through it.
# Uses $WINEPREFIX when set (scripts/stages/common.sh prepares one and keeps
# its server running); otherwise makes a throw-away prefix for this one run.
set -euo pipefail
wine=${MORVEL_WINE:-/usr/lib/wine/wine64}
wineserver=$(dirname "$wine")/wineserver
export WINEDEBUG=-all
# No Mono or Gecko installers and no desktop menus on first start.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml,winemenubuilder.exe=}"
if [[ -n ${WINEPREFIX:-} ]]; then
  exec "$wine" "$@"
fi
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/morvel-wine.XXXXXX")
export WINEPREFIX
cleanup() {
  "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT
"$wine" "$@"
