#!/usr/bin/env bash
# Checks the built plug-in binary as a host's loader sees it: every symbol it
# needs resolves (ldd -r reports nothing undefined), and it exports exactly one
# symbol, the entry point `main`.
set -euo pipefail
binary=$1
undefined=$(ldd -r "$binary" 2>&1 | grep -i 'undefined symbol' || true)
if [[ -n $undefined ]]; then
  echo "$binary has undefined symbols:" >&2
  echo "$undefined" >&2
  exit 1
fi
exported=$(nm -D --defined-only "$binary" | awk '{print $3}' | sort | tr '\n' ' ')
if [[ $exported != "main " ]]; then
  echo "$binary should export only main, exports: $exported" >&2
  exit 1
fi
