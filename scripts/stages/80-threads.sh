#!/usr/bin/env bash
# ThreadSanitizer over the thread tests (scripts/check-threads.sh).
# shellcheck source=scripts/stages/common.sh
source "$(dirname "$0")/common.sh"

run bash scripts/check-threads.sh
