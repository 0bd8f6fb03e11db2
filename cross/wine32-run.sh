#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Runs a 32-bit Windows program under Wine's 32-bit loader (Debian's
# wine32:i386): the emulator of the MinGW i686 build. Same prefix and quiet
# settings as cross/wine-run.sh.
set -euo pipefail
MORVEL_WINE=${MORVEL_WINE32:-/usr/lib/wine/wine} exec "$(dirname "$0")/wine-run.sh" "$@"
