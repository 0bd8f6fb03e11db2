#!/usr/bin/env bash
# Runs a 64-bit Windows program under Wine, quietly. Uses $WINEPREFIX when set
# (scripts/test-all.sh prepares a fresh one), otherwise makes a throw-away
# prefix for this run.
set -euo pipefail
wine=${MORVEL_WINE:-/usr/lib/wine/wine64}
export WINEDEBUG=-all
# No desktop integration, no Mono/Gecko installers on first start.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml,winemenubuilder.exe=}"
if [[ -z ${WINEPREFIX:-} ]]; then
  WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/morvel-wine.XXXXXX")
  export WINEPREFIX
  trap 'wineserver=${wine%wine64}wineserver; "$wineserver" -k 2>/dev/null || true; rm -rf "$WINEPREFIX"' EXIT
  "$wine" "$@"
  exit $?
fi
exec "$wine" "$@"
