#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Native Linux x86_64 build, warnings as errors, every test.
# shellcheck source=scripts/stages/common.sh
source "$(dirname "$0")/common.sh"

configure build-native -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
build build-native
run_ctest build-native
