#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Installs the packages of both groups (scripts/install-deps.sh), then runs
# every test stage, each under its own header, and goes on after a stage
# fails. Ends with "N passed, M failed" and exits non-zero if any stage failed.
#
# Stages are the scripts scripts/stages/NN-name.sh, run in the order of NN,
# each from the repository root in its own process with its own build folder
# (build-<target>). A stage exits 0 to pass, 77 to skip, anything else to
# fail. A stage skips, or leaves part of its work out, only for a capability
# of the machine that it names (`skip` and `without` in common.sh, which
# write the reason to the file MORVEL_STAGE_REPORT names); the summary lists
# each with its reason. Under CI (CI=true) a stage that skips without naming
# such a capability, or that skipped or left out work for another reason,
# fails. To add a stage, add a script that sources scripts/stages/common.sh.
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
notes=()
passed=0
failed=0
skipped=0
total=${#selected[@]}
index=0
run_start=$SECONDS
report=$(mktemp "${TMPDIR:-/tmp}/morvel-stage-report.XXXXXX")
trap 'rm -f "$report"' EXIT
ci=0
[[ ${CI:-} == true ]] && ci=1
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
  : >"$report"
  (cd "$root" && MORVEL_STAGE_REPORT=$report bash "$script")
  status=$?
  elapsed=$((SECONDS - t0))
  # What the stage reported: one line a skip or a part not run, each
  # "KIND<tab>TEXT" (common.sh's `report`).
  note=""
  while IFS=$'\t' read -r kind text; do
    case $kind in
      skip) note+="${note:+; }skipped, no $text" ;;
      without) note+="${note:+; }without $text" ;;
      unable) note+="${note:+; }skipped: $text (no capability of the machine)" ;;
      left-out) note+="${note:+; }left out: $text (no capability of the machine)" ;;
      fail) ((status == 0)) || note+="${note:+; }${text:0:200}" ;;
      note) note+="${note:+; }$text" ;;
    esac
  done <"$report"
  named_skip=$(grep -c $'^skip\t' "$report")
  other=$(grep -Ec $'^(unable|left-out)\t' "$report")
  result=FAIL
  if ((status == 0)); then
    result=PASS
    if ((ci && other > 0)); then
      result=FAIL note+="; under CI only a capability of the machine excuses a part not run"
    fi
  elif ((status == 77)); then
    result=SKIP
    if ((named_skip == 0)); then
      [[ -n $note ]] || note="skipped without naming a capability of the machine"
      ((ci)) && result=FAIL note+="; under CI a stage skips only for a capability of the machine"
    elif ((ci && other > 0)); then
      result=FAIL note+="; under CI only a capability of the machine excuses a part not run"
    fi
  fi
  case $result in
    PASS) passed=$((passed + 1)) ;;
    SKIP) skipped=$((skipped + 1)) ;;
    FAIL) failed=$((failed + 1)) ;;
  esac
  echo ">>> $result $name (${elapsed} s)${note:+: $note}"
  names+=("$name")
  results+=("$result")
  times+=("$elapsed")
  notes+=("$note")
done

echo
echo "================================================================================"
echo "== Summary"
echo "================================================================================"
for i in "${!names[@]}"; do
  printf '%-5s %-14s %5d s%s\n' "${results[$i]}" "${names[$i]}" "${times[$i]}" \
    "${notes[$i]:+  ${notes[$i]}}"
done
echo "total $((SECONDS - run_start)) s"
summary="$passed passed, $failed failed"
((skipped > 0)) && summary+=", $skipped skipped"
((ci)) && summary+=" (CI: skips only for a capability of the machine)"
echo "$summary"
((failed == 0))
