#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Runs a 64-bit Windows program under Wine, quietly: the emulator of the
# MinGW x86_64 build, so ctest runs the Windows test programs through it.
# The prefix is $WINEPREFIX (the test stages export theirs, see
# scripts/stages/common.sh), else Wine's own default.
set -euo pipefail
export WINEDEBUG=-all
# No Mono or Gecko installers and no desktop menus on first start.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml,winemenubuilder.exe=}"
exec "${MORVEL_WINE:-/usr/lib/wine/wine64}" "$@"
