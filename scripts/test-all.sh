#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Installs the packages of both groups (scripts/install-deps.sh), then runs
# every test stage, each under its own header, and goes on after a stage
# fails. Ends with "N passed, M failed" and exits non-zero if any stage failed.
#
# Stages are the scripts scripts/stages/NN-name.sh, run in the order of NN,
# each from the repository root in its own process with its own build folder
# (build-<target>). A stage exits 0 to pass, 77 to skip (the machine cannot
# run it), anything else to fail. To add a stage, add a script that sources
# scripts/stages/common.sh.
#
# Usage: scripts/test-all.sh [NAME...]   (default: every stage; NAME as in
#        10-format.sh -> format)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
root=$PWD

mapfile -t all < <(printf "%s\n" scripts/stages/[0-9][0-9]-*.sh | sort)
selected=()
if (($# == 0)); then
  selected=("${all[@]}")
else
  for want in "$@"; do
    match=$(printf '%s\n' "${all[@]}" | grep -E "/[0-9]{2}-${want}\.sh$" || true)
    [[ -n $match ]] || {
      echo "test-all: no stage '$want'; stages: $(printf '%s\n' "${all[@]}" | sed -E 's|.*/[0-9]{2}-(.*)\.sh|\1|' | tr '\n' ' ')" >&2
      exit 2
    }
    selected+=("$match")
  done
fi

# Both groups of packages (nothing to do when all are present). Where they
# cannot be installed, the stages that need a missing one say so.
bash scripts/install-deps.sh ||
  echo "test-all: scripts/install-deps.sh failed: stages that need a missing package will fail" >&2

names=()
results=()
times=()
passed=0
failed=0
skipped=0
total=${#selected[@]}
index=0
run_start=$SECONDS
for script in "${selected[@]}"; do
  index=$((index + 1))
  name=$(basename "$script" .sh)
  name=${name#[0-9][0-9]-}
  # The stage's summary: its first comment line after the shebang and the
  # licence line.
  what=$(sed -n '2,3{/SPDX-License-Identifier/d;s/^# //p;q;}' "$script")
  echo
  echo "================================================================================"
  echo "== [$index/$total] $name: $what"
  echo "================================================================================"
  t0=$SECONDS
  (cd "$root" && bash "$script")
  status=$?
  elapsed=$((SECONDS - t0))
  case $status in
    0) result=PASS passed=$((passed + 1)) ;;
    77) result=SKIP skipped=$((skipped + 1)) ;;
    *) result=FAIL failed=$((failed + 1)) ;;
  esac
  echo ">>> $result $name (${elapsed} s)"
  names+=("$name")
  results+=("$result")
  times+=("$elapsed")
done

echo
echo "================================================================================"
echo "== Summary"
echo "================================================================================"
for i in "${!names[@]}"; do
  printf '%-5s %-14s %5d s\n' "${results[$i]}" "${names[$i]}" "${times[$i]}"
done
echo "total $((SECONDS - run_start)) s"
summary="$passed passed, $failed failed"
((skipped > 0)) && summary+=", $skipped skipped"
echo "$summary"
((failed == 0))
