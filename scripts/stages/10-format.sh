#!/usr/bin/env bash
# clang-format check of every C++ source and header.
# shellcheck source=scripts/stages/common.sh
source "$(dirname "$0")/common.sh"

mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.hpp' '*.cc' 2>/dev/null ||
  find host instrument plugin programs tests bench fuzz \( -name '*.cpp' -o -name '*.h' \) 2>/dev/null)
((${#files[@]} > 0)) || fail "no sources found"
echo "$(clang-format --version): ${#files[@]} files"
clang-format --dry-run -Werror "${files[@]}"
