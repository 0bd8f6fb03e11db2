#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Checks the built plug-in binary as a host's loader sees it: every symbol it
# needs resolves (ldd -r reports nothing undefined), and it exports exactly one
# symbol, its entry point: `main` unless another name is given. For a cross
# build, MORVEL_EMULATOR (a qemu-user command and its options) runs the
# target's loader MORVEL_TARGET_LOADER as ldd would, and MORVEL_NM names the
# target's nm.
# Usage: check_plugin_binary.sh BINARY [ENTRY]
set -euo pipefail
binary=$1
entry=${2:-main}
if [[ -n ${MORVEL_EMULATOR:-} ]]; then
  # shellcheck disable=SC2086 # the emulator's command is words
  resolved=$($MORVEL_EMULATOR -E LD_TRACE_LOADED_OBJECTS=1 -E LD_WARN=yes -E LD_BIND_NOW=1 \
    "$MORVEL_TARGET_LOADER" "$binary" 2>&1)
else
  resolved=$(ldd -r "$binary" 2>&1)
fi
if ! grep -q 'libc\.so' <<<"$resolved"; then
  echo "the loader did not list $binary's libraries:" >&2
  echo "$resolved" >&2
  exit 1
fi
undefined=$(grep -i 'undefined symbol' <<<"$resolved" || true)
if [[ -n $undefined ]]; then
  echo "$binary has undefined symbols:" >&2
  echo "$undefined" >&2
  exit 1
fi
exported=$("${MORVEL_NM:-nm}" -D --defined-only "$binary" | awk '{print $3}' | sort | tr '\n' ' ')
if [[ $exported != "$entry " ]]; then
  echo "$binary should export only $entry, exports: $exported" >&2
  exit 1
fi
