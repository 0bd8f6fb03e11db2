#!/bin/sh
# SPDX-License-Identifier: ISC
# Validates the bundle's Turtle files against the LV2 schemas that
# Debian's lv2-dev installs (every Turtle file of its bundles).
# Usage: validate-bundle.sh SORD_VALIDATE BUNDLE
set -eu
validate=$1
bundle=$2
lv2_dir=/usr/lib/lv2
schemas=
for extension in atom buf-size core data-access dynmanifest event instance-access log midi morph \
  options parameters patch port-groups port-props presets resize-port schemas state time ui \
  units uri-map urid worker; do
  [ -d "$lv2_dir/$extension.lv2" ] || {
    echo "$lv2_dir/$extension.lv2: missing (package lv2-dev)" >&2
    exit 1
  }
  schemas="$schemas $(ls "$lv2_dir/$extension.lv2"/*.ttl)"
done
# shellcheck disable=SC2086
"$validate" $schemas "$bundle"/manifest.ttl "$bundle"/morvel.ttl "$bundle"/presets.ttl
