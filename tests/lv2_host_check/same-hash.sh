#!/bin/sh
# SPDX-License-Identifier: ISC
# Plays the fixed session on the instrument with the clean voices
# (clean_session) and through the LV2 bundle (lv2_host_check), which plays
# them, and fails unless both pass and print the same output hash. A cross
# build's checks run under the emulator in $MORVEL_EMULATOR (a command and
# its options).
# Usage: same-hash.sh CLEAN_SESSION LV2_HOST_CHECK LV2_BUNDLE
set -eu
emulator=${MORVEL_EMULATOR:-}
# shellcheck disable=SC2086 # the emulator's command is words
clean_out=$($emulator "$1") || { echo "$clean_out"; echo "clean_session failed" >&2; exit 1; }
# shellcheck disable=SC2086
lv2_out=$($emulator "$2" "$3") || { echo "$lv2_out"; echo "lv2_host_check failed on $3" >&2; exit 1; }
echo "$clean_out"
echo "$lv2_out"
clean_hash=$(echo "$clean_out" | sed -n 's/^output-hash \([0-9a-f]*\) .*/\1/p')
lv2_hash=$(echo "$lv2_out" | sed -n 's/^output-hash \([0-9a-f]*\) .*/\1/p')
if [ -z "$clean_hash" ] || [ "$clean_hash" != "$lv2_hash" ]; then
  echo "clean voices: '$clean_hash', LV2 build: '$lv2_hash': they differ" >&2
  exit 1
fi
echo "both: $clean_hash"
