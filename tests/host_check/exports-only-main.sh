#!/bin/sh
# SPDX-License-Identifier: ISC
# Fails unless the shared object's dynamic symbol table defines exactly one
# symbol, `main`. Usage: exports-only-main.sh NM PLUGIN.so
nm=$1
plugin=$2
symbols=$("$nm" -D --defined-only "$plugin" | awk '{print $NF}' | sort -u) || exit 1
if [ "$symbols" != "main" ]; then
  echo "$plugin: defined dynamic symbols must be exactly 'main', found:" >&2
  echo "$symbols" >&2
  exit 1
fi
echo "$plugin exports only main"
