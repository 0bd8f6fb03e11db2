#!/usr/bin/env bash
# clang-format check of every C++ source and header.
# shellcheck source=scripts/stages/common.sh
source "$(dirname "$0")/common.sh"

mapfile -t files < <(git ls-files '*.cpp' '*.h')
((${#files[@]} > 0)) || fail "no sources found"
echo "$(clang-format --version): ${#files[@]} files"
clang-format --dry-run -Werror "${files[@]}"
