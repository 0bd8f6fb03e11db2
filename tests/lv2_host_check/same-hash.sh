#!/bin/sh
# Plays the fixed session through the VST build (host_check) and through the
# LV2 bundle (lv2_host_check) and fails unless both pass and print the same
# output hash. A cross build's checks run under the emulator in
# $MORVEL_EMULATOR (a command and its options).
# Usage: same-hash.sh HOST_CHECK VST_PLUGIN LV2_HOST_CHECK LV2_BUNDLE
set -eu
emulator=${MORVEL_EMULATOR:-}
# shellcheck disable=SC2086 # the emulator's command is words
vst_out=$($emulator "$1" "$2") || { echo "$vst_out"; echo "host_check failed on $2" >&2; exit 1; }
# shellcheck disable=SC2086
lv2_out=$($emulator "$3" "$4") || { echo "$lv2_out"; echo "lv2_host_check failed on $4" >&2; exit 1; }
echo "$vst_out"
echo "$lv2_out"
vst_hash=$(echo "$vst_out" | sed -n 's/^output-hash \([0-9a-f]*\) .*/\1/p')
lv2_hash=$(echo "$lv2_out" | sed -n 's/^output-hash \([0-9a-f]*\) .*/\1/p')
if [ -z "$vst_hash" ] || [ "$vst_hash" != "$lv2_hash" ]; then
  echo "VST build: '$vst_hash', LV2 build: '$lv2_hash': the builds differ" >&2
  exit 1
fi
echo "both builds: $vst_hash"
