#!/usr/bin/env bash
# libFuzzer with ASan + UBSan, each fuzz target for a minute (scripts/fuzz.sh).
# shellcheck source=scripts/stages/common.sh
source "$(dirname "$0")/common.sh"

run bash scripts/fuzz.sh "${MORVEL_FUZZ_SECONDS:-60}"
