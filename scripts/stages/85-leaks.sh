#!/usr/bin/env bash
# valgrind over loading, unloading and 1000 instances (scripts/check-leaks.sh).
# shellcheck source=scripts/stages/common.sh
source "$(dirname "$0")/common.sh"

run bash scripts/check-leaks.sh
