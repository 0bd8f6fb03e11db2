#!/usr/bin/env bash
# Checks the built plug-in binary as a host's loader sees it: every symbol it
# needs resolves (ldd -r reports nothing undefined), and it exports exactly one
# symbol, its entry point: `main` unless another name is given.
# Usage: check_plugin_binary.sh BINARY [ENTRY]
set -euo pipefail
binary=$1
entry=${2:-main}
undefined=$(ldd -r "$binary" 2>&1 | grep -i 'undefined symbol' || true)
if [[ -n $undefined ]]; then
  echo "$binary has undefined symbols:" >&2
  echo "$undefined" >&2
  exit 1
fi
exported=$(nm -D --defined-only "$binary" | awk '{print $3}' | sort | tr '\n' ' ')
if [[ $exported != "$entry " ]]; then
  echo "$binary should export only $entry, exports: $exported" >&2
  exit 1
fi
