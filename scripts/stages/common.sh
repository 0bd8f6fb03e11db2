# SPDX-License-Identifier: ISC
# shellcheck shell=bash
# The one helper library of the test stages. Each stage is a script in this
# folder, run by scripts/test-all.sh from the repository root; it exits 0
# when it passes, 77 when the machine lacks a capability it needs (skip, by
# `skip` below only), anything else when it fails.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."

jobs=${MORVEL_JOBS:-2}
export CTEST_OUTPUT_ON_FAILURE=1

# Prints the command, then runs it.
run() {
  echo "+ $*"
  "$@"
}

# quiet LOG CMD...: runs the command with its output in LOG, and shows that
# output only when the command fails (then the stage fails).
quiet() {
  local log=$1
  shift
  echo "+ $*"
  if ! "$@" >"$log" 2>&1; then
    tail -n 200 "$log" >&2
    fail "$* failed (whole log: $log)"
  fi
}

fail() {
  echo "FAIL: $*" >&2
  report fail "$*"
  exit 1
}

# ---- skips, and work left out ------------------------------------------------
# A stage may skip, or leave part of its work out, only for a capability
# that this machine lacks, named from this list, with its reason in one line.
# test-all.sh lists each in its summary. Any other inability (a missing
# package or build, a tool that does not start, a changed default) is no
# reason to skip: under CI (CI=true) it fails the stage with its reason;
# elsewhere, to let a developer run what the machine has, it skips or leaves
# the part out too, and the summary says that it would fail under CI.
declare -A machine_capabilities=(
  [32-bit programs]="the kernel runs 32-bit x86 programs"
  [compatibility mode]="a 64-bit process may enter 32-bit code through its local descriptor table"
  [KVM]="/dev/kvm, hardware virtualisation"
  [root privileges]="the stage runs as root"
  [mount namespaces]="a private /dev/shm (unshare -m) for a JACK server of its own"
  [Debian package for this architecture]="Debian ships the package the stage needs for this machine's architecture"
)

under_ci() { [[ ${CI:-} == true ]]; }

# report KIND TEXT: a line for test-all.sh's summary, in the file it names in
# MORVEL_STAGE_REPORT (nothing when the stage runs alone). Kinds: skip and
# without (CAPABILITY: REASON), unable, left-out and fail (REASON), note
# (anything else the summary should show, such as a retry).
report() {
  local text=${2//$'\n'/ }
  [[ -z ${MORVEL_STAGE_REPORT:-} ]] || printf '%s\t%s\n' "$1" "$text" >>"$MORVEL_STAGE_REPORT"
}

# known_capability NAME: fails the stage when NAME is not in the list above.
known_capability() {
  [[ -n ${machine_capabilities[$1]+set} ]] ||
    fail "'$1' is no capability of the machine (scripts/stages/common.sh lists them): a stage may not skip for it"
}

# skip CAPABILITY REASON: this machine lacks CAPABILITY, so the stage cannot
# run; REASON says how it was found out, in one line.
skip() {
  known_capability "$1"
  local reason=${*:2}
  echo "SKIP: no $1: ${reason//$'\n'/ }" >&2
  report skip "$1: $reason"
  exit 77
}

# without CAPABILITY REASON: this machine lacks CAPABILITY, so part of the
# stage's work does not run here: said under the header, and listed in the
# summary beside the stage's verdict.
without() {
  known_capability "$1"
  local reason=${*:2}
  echo "== without $1: ${reason//$'\n'/ }"
  report without "$1: $reason"
}

# unable REASON: the stage cannot do its work, for a reason that is no
# capability of the machine: fails under CI, skips elsewhere.
unable() {
  under_ci && fail "$* (under CI a stage skips only for a capability of the machine)"
  echo "SKIP: $* (no capability of the machine: under CI this fails)" >&2
  report unable "$*"
  exit 77
}

# left_out REASON: part of the stage's work cannot be done, for a reason that
# is no capability of the machine: fails under CI; elsewhere the stage goes
# on without it, and the summary lists it.
left_out() {
  under_ci && fail "$* (under CI nothing is left out but for a capability of the machine)"
  echo "== left out: $* (no capability of the machine: under CI this fails)"
  report left-out "$*"
}

# debian_lacks PACKAGE: true only where the machine has Debian's package
# lists for its own architecture and none of them offers PACKAGE (without
# the lists nothing can be told, so false).
debian_lacks() {
  local arch policy
  arch=$(dpkg --print-architecture 2>/dev/null) || return 1
  compgen -G "/var/lib/apt/lists/*_binary-${arch}_Packages*" >/dev/null || return 1
  policy=$(apt-cache policy "$1" 2>/dev/null) || return 1
  ! grep -Eq '^ +Candidate: [^(]' <<<"$policy"
}

# missing_package WHAT PACKAGE: WHAT, which PACKAGE installs, is not here:
# a skip where Debian has no PACKAGE for this architecture, else an
# inability (scripts/install-deps.sh did not install it).
missing_package() {
  if debian_lacks "$2"; then
    skip "Debian package for this architecture" "Debian has no $2 for $(dpkg --print-architecture): $1"
  fi
  unable "$1 (scripts/install-deps.sh installs $2)"
}

# on_exit COMMAND: runs COMMAND when the stage ends, however it ends; the
# commands run in reverse order of registration (servers a stage starts are
# stopped this way).
exit_commands=()
on_exit() {
  exit_commands+=("$1")
  trap run_exit_commands EXIT
}
run_exit_commands() {
  local i
  for ((i = ${#exit_commands[@]} - 1; i >= 0; i--)); do
    eval "${exit_commands[$i]}" || true
  done
}

# stage_path TEXT: says which path the stage takes where machines differ,
# right under the stage's header.
stage_path() {
  echo "== path: $*"
}

# runs_32bit: true when this machine runs 32-bit x86 programs itself, found
# out by building and running a tiny one (kernels may lack 32-bit support
# whatever their version says). MORVEL_NO_32BIT=1 answers no without trying,
# to take the fallback paths on purpose. Sets no_32bit_reason when false.
# shellcheck disable=SC2034 # no_32bit_reason is read by the stages
runs_32bit() {
  no_32bit_reason=
  if [[ ${MORVEL_NO_32BIT:-0} == 1 ]]; then
    no_32bit_reason="forced off by MORVEL_NO_32BIT=1"
    return 1
  fi
  local dir status=0
  dir=$(mktemp -d "${TMPDIR:-/tmp}/morvel-probe32.XXXXXX")
  printf 'int main(void) { return 42; }\n' >"$dir/probe.c"
  if ! gcc -m32 -o "$dir/probe" "$dir/probe.c" >/dev/null 2>&1; then
    rm -rf "$dir"
    no_32bit_reason="gcc -m32 cannot build a program here"
    return 1
  fi
  "$dir/probe" >/dev/null 2>&1 || status=$?
  rm -rf "$dir"
  if ((status != 42)); then
    no_32bit_reason="a 32-bit program does not run here (exit status $status)"
    return 1
  fi
}

# configure BUILD_DIR [cmake arguments...]: Release unless the arguments say otherwise.
configure() {
  local dir=$1
  shift
  run cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@"
}

# build BUILD_DIR [cmake --build arguments...]
build() {
  local dir=$1
  shift
  run cmake --build "$dir" -j"$jobs" "$@"
}

run_ctest() {
  local dir=$1
  shift
  run ctest --test-dir "$dir" -j"$jobs" --timeout 600 "$@"
}

# with_private_shm SCRIPT ARGS...: runs `bash SCRIPT ARGS...` in a mount
# namespace of its own with a private /dev/shm where the machine allows one
# (root, or user namespaces), so that a JACK server it starts meets no other
# server and leaves nothing in JACK's machine-wide table of eight servers,
# even when killed; elsewhere it runs as it is. Answers the script's status.
with_private_shm() {
  local namespace=()
  if unshare -m --propagation private true 2>/dev/null; then
    namespace=(unshare -m --propagation private)
  elif unshare -r -m --propagation private true 2>/dev/null; then
    namespace=(unshare -r -m --propagation private)
  fi
  if ((${#namespace[@]} > 0)); then
    echo "in a mount namespace with a private /dev/shm"
    MORVEL_PRIVATE_SHM=1 run "${namespace[@]}" bash -c \
      'mount -t tmpfs morvel-shm /dev/shm && exec bash "$@"' bash "$@"
  else
    echo "no mount namespace here: sharing the machine's /dev/shm"
    run bash "$@"
  fi
}

# start_jack_server NAME LOG JACKD-ARGS...: starts `jackd -n NAME ARGS...` with
# its output in LOG, stops it when the stage ends, and waits until clients
# reach it (up to 60 s). Clients of this stage use it (JACK_DEFAULT_SERVER)
# and never start a server of their own. Fails if the server does not come
# up. Where JACK's machine-wide table of eight servers in /dev/shm is full
# (servers killed outright leave it so), it skips if the stage could not have
# a private /dev/shm (with_private_shm), and fails if it had one.
start_jack_server() {
  local name=$1 log=$2 i
  shift 2
  export JACK_DEFAULT_SERVER=$name JACK_NO_START_SERVER=1 JACK_NO_AUDIO_RESERVATION=1
  echo "+ jackd -n $name $*"
  jackd -n "$name" "$@" >"$log" 2>&1 &
  jack_server_pid=$!
  on_exit "stop_process $jack_server_pid"
  for ((i = 0; i < 600; i++)); do
    jack_lsp >/dev/null 2>&1 && break
    kill -0 "$jack_server_pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! jack_lsp >/dev/null 2>&1; then
    cat "$log"
    if grep -q "Too many servers already active" "$log" && [[ -z ${MORVEL_PRIVATE_SHM:-} ]]; then
      skip "mount namespaces" "unshare -m refused, and JACK's table of servers in the shared /dev/shm is full"
    fi
    kill -0 "$jack_server_pid" 2>/dev/null && fail "the JACK server $name took no client within 60 s"
    fail "the JACK server $name ended without taking a client (its output above)"
  fi
  echo "JACK server $name: $(grep -o 'starting in [a-z-]* mode' "$log" || echo started)"
}

# stop_process PID: ends a process this stage started, waiting up to 5 s
# before killing it outright.
stop_process() {
  local pid=$1 tries
  kill -0 "$pid" 2>/dev/null || return 0
  kill "$pid" 2>/dev/null || true
  for ((tries = 0; tries < 50; tries++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# The plug-in binary of a build tree, or fail if it was not built.
plugin_binary() {
  local dir=$1 name=$2
  [[ -f $dir/bin/$name ]] || fail "$dir/bin/$name was not built: run its build stage first"
  echo "$dir/bin/$name"
}

# inspect_windows_dll OBJDUMP DLL FORMAT BUILD_DIR: static checks of a Windows
# plug-in DLL, without running it:
#   - the file format (pei-i386 for the shipped 32-bit binary, pei-x86-64);
#   - the export table holds exactly one name, `main`;
#   - only system DLLs are imported: the C/C++ runtimes of the compiler
#     (libstdc++, libgcc, winpthread) are linked in, not needed beside it;
#   - an entry point is set (the load notification runs through it) and, when
#     the symbol table is present, DllMain is in the image;
#   - the entry point's translation unit included host/aeffect.h, whose
#     static_asserts pin the record layout: the build succeeding proves them.
inspect_windows_dll() {
  local objdump=$1 dll=$2 format=$3 build_dir=$4
  local failures=0 headers exports imports name entry symbols depfile
  ok() { echo "  ok   $*"; }
  bad() {
    echo "  FAIL $*" >&2
    failures=$((failures + 1))
  }
  headers=$("$objdump" -p "$dll")
  echo "$dll:"

  if grep -q "file format $format\$" <<<"$headers"; then
    ok "file format $format"
  else
    bad "file format is '$(sed -n 's/.*file format //p' <<<"$headers" | head -1)', expected $format"
  fi

  # Names under "[Ordinal/Name Pointer] Table", one "[   n] name" line each.
  exports=$(awk '/^\[Ordinal\/Name Pointer\] Table/ {on = 1; next}
                 on && /^[[:space:]]*\[[[:space:]]*[0-9]+\][[:space:]]+[^[:space:]]+$/ {print $NF; next}
                 on && NF == 0 {on = 0}' <<<"$headers")
  if [[ $exports == "main" ]]; then
    ok "exports exactly: main"
  else
    bad "exports '$(tr '\n' ' ' <<<"$exports")', expected exactly main"
  fi

  local allowed='^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|ntdll|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+)\.dll$'
  imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers")
  [[ -n $imports ]] || bad "no imports found"
  for name in $imports; do
    if [[ ${name,,} =~ $allowed ]]; then
      ok "imports $name"
    else
      bad "imports $name, which is not a system DLL"
    fi
  done

  entry=$(awk '$1 == "AddressOfEntryPoint" {print $2}' <<<"$headers")
  if [[ -n $entry && $((16#$entry)) -ne 0 ]]; then
    ok "entry point at 0x$entry"
  else
    bad "no entry point (AddressOfEntryPoint '$entry')"
  fi
  symbols=$("$objdump" -t "$dll" 2>/dev/null || true)
  if grep -q 'DllMain' <<<"$symbols"; then
    if grep -Eq '[[:space:]]_?DllMain(@12)?$' <<<"$symbols"; then
      ok "DllMain present"
    else
      bad "symbol table has no DllMain"
    fi
  else
    echo "  note symbol table stripped: DllMain not checked by name"
  fi

  # The compiler's dependency file for the entry point names the layout header.
  depfile=$(find "$build_dir/plugin" -path '*morvel.dir*' -name 'entry.cpp.*.d' 2>/dev/null | head -1)
  if [[ -n $depfile && -f ${depfile%.d} ]] && grep -q 'host/aeffect\.h' "$depfile"; then
    ok "entry point compiled with host/aeffect.h's layout checks ($(basename "$depfile"))"
  else
    bad "no record that host/entry.cpp was compiled with host/aeffect.h in $build_dir"
  fi

  ((failures == 0)) || fail "$dll: $failures static check(s) failed"
  echo "$dll: all static checks passed"
}

# Wine. The stages share one prefix, build-wine/ beside the build folders: the
# first stage that needs it boots it (about 15 s), the later ones reuse it.
# Every stage that calls wine_ready stops the prefix's Wine server when it
# ends. cross/wine-run.sh runs the programs (it is also ctest's emulator for
# the Windows builds) with the prefix exported here.
wine=${MORVEL_WINE:-/usr/lib/wine/wine64}
wineserver=$(dirname "$wine")/wineserver
wine_ready() {
  [[ -x $wine ]] || fail "no Wine at $wine (package wine64)"
  WINEPREFIX=$PWD/build-wine
  export WINEPREFIX MORVEL_WINE=$wine
  if [[ -z ${wine_stop_registered:-} ]]; then
    on_exit '"$wineserver" -k >/dev/null 2>&1'
    wine_stop_registered=1
  fi
  # The server keeps the registry in memory, so readiness is our own marker.
  [[ -f $WINEPREFIX/.morvel-ready ]] && return 0
  local t0=$SECONDS
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  "$wineserver" -p </dev/null >/dev/null 2>&1
  if ! cross/wine-run.sh wineboot -i </dev/null >"$WINEPREFIX/wineboot.log" 2>&1 ||
    [[ ! -d $WINEPREFIX/drive_c/windows/system32 ]]; then
    cat "$WINEPREFIX/wineboot.log" >&2
    fail "wineboot did not set up $WINEPREFIX"
  fi
  touch "$WINEPREFIX/.morvel-ready"
  echo "Wine prefix $WINEPREFIX ready in $((SECONDS - t0)) s"
}

# Runs a 64-bit Windows program under Wine (after wine_ready).
wine_run() {
  cross/wine-run.sh "$@"
}
