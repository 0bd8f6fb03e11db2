#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Style of every C++ source and header: clang-format, includes within the rooms' walls, and braces on every body (clang-tidy).
#
# The braces rule is .clang-tidy's; clang-tidy needs the compile commands of
# a configured (not built) tree, build-style/. pe_image.cpp and the
# benchmark's runtime32.cpp are built for 32-bit x86 only, and
# kernels_neon.cpp for 64-bit ARM only, so they are checked as such. About a
# minute on two cores.
# shellcheck source=scripts/stages/common.sh
source "$(dirname "$0")/common.sh"

mapfile -t files < <(git ls-files '*.cpp' '*.h')
((${#files[@]} > 0)) || fail "no sources found"
echo "$(clang-format --version): ${#files[@]} files"
clang-format --dry-run -Werror "${files[@]}"

# The rooms: each folder includes only from the folders below it (README.md,
# "Who includes whom"). A quoted include names its file from the source root,
# or from the including file's folder when it has no slash.
declare -A may_include=(
  [host]="host/ instrument/cycle_synth.h"
  [instrument]="instrument/ host/"
  [lv2]="lv2/ instrument/ host/"
  [web]="web/ instrument/ host/ programs/media/demo.h"
  [programs/common]="programs/common/ instrument/cycle_synth.h"
  [programs/media]="programs/media/ programs/common/ instrument/table_transfer.h"
  [programs/plugin_hosting]="programs/plugin_hosting/ programs/common/ host/aeffect.h instrument/table_transfer.h morvel/config.h"
  [programs/render]="programs/render/ programs/plugin_hosting/ programs/media/ programs/common/ instrument/ morvel/config.h"
  [programs/live]="programs/live/ programs/plugin_hosting/ programs/media/ programs/common/ instrument/ morvel/config.h"
)
strays=0
for room in "${!may_include[@]}"; do
  while IFS=: read -r file included; do
    [[ $included == */* ]] || included=$(dirname "$file")/$included
    allowed=0
    for prefix in ${may_include[$room]}; do
      [[ $included == "$prefix"* ]] && allowed=1
    done
    if ((allowed == 0)); then
      echo "$file includes $included, which $room/ may not (README.md, \"Who includes whom\")" >&2
      strays=$((strays + 1))
    fi
  done < <(git ls-files "$room/*.cpp" "$room/*.h" |
    xargs grep -H -o '^#include "[^"]*"' | sed 's/:#include "\(.*\)"$/:\1/')
done
((strays == 0)) || fail "$strays include(s) across the rooms' walls"
echo "every include within its room's walls (${#may_include[@]} rooms)"

build=build-style
mkdir -p "$build"
quiet "$build/configure.log" configure "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
mapfile -t sources < <(git ls-files '*.cpp' | grep -vx -e tests/host_check/pe_image.cpp -e bench/compat32/runtime32.cpp \
  -e instrument/kernels_neon.cpp)
echo "$(clang-tidy --version | sed -n 's/^ *\(.*LLVM version.*\)/\1/p'): ${#sources[@]} files"
quiet "$build/clang-tidy.log" xargs -P"$jobs" -n8 clang-tidy -p "$build" --quiet \
  <<<"$(printf '%s\n' "${sources[@]}")"
quiet "$build/clang-tidy-32.log" clang-tidy -p "$build" --quiet --extra-arg=-m32 \
  tests/host_check/pe_image.cpp bench/compat32/runtime32.cpp
# kernels_neon.cpp is in no native build: clang-tidy borrows the command of
# a neighbour, whose x86 options have no meaning for ARM.
quiet "$build/clang-tidy-aarch64.log" clang-tidy -p "$build" --quiet \
  --extra-arg=--target=aarch64-linux-gnu --extra-arg=-Wno-unused-command-line-argument \
  instrument/kernels_neon.cpp
echo "every body braced"
