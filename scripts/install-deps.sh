#!/usr/bin/env bash
# Installs every Debian package that building, testing and demonstrating Morvel
# needs. Idempotent: does nothing when all are present. Runs apt-get as root, or
# through sudo otherwise. This list is the one place to add a package.
set -euo pipefail

packages=(
  # Build tools and style
  cmake make g++ clang-format git
  # Test and benchmark libraries
  libgtest-dev googletest libbenchmark-dev
  # Offline renderer: audio files and plots
  libsndfile1-dev libcairo2-dev
  # Live host: the resampler of its file input (its JACK packages are listed
  # with the LV2 build's below)
  libsoxr-dev
  # 32-bit Linux build, run under qemu where 32-bit programs do not run
  gcc-multilib g++-multilib qemu-user
  # Windows builds (32 and 64 bit), run under Wine (32-bit Wine below)
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine64
  # Sanitizers and fuzzing
  clang-14 libclang-rt-14-dev valgrind
  # A third-party plug-in, loaded as a black box by host tests
  amsynth
  # LV2 build: interface headers and schemas, the reference host library and
  # its tools, a schema validator, and a JACK host with a dummy-backend server
  # (JACK is also the live host's)
  lv2-dev liblilv-dev lilv-utils sordi jalv jackd2 libjack-jackd2-dev
  # The DAW stage: Ardour builds and exports a session with the plug-in; sox
  # makes its timbres, fftw analyses the export
  ardour sox libfftw3-dev
)

# Only where this machine runs 32-bit x86 programs (scripts/stages/common.sh
# finds out by running one): Debian's 32-bit Wine, which runs the shipped
# 32-bit DLL and its tests, and the i386 Google Benchmark, for timing the
# 32-bit build. Elsewhere the stages take their fallback paths and these
# would only cost time.
i386_packages=(wine32:i386 libbenchmark-dev:i386)

sudo=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || { echo "install-deps: not root and no sudo" >&2; exit 1; }
  sudo=(sudo)
fi

# install PACKAGE...: installs those not installed yet.
install() {
  local p status missing=()
  for p in "$@"; do
    # One status line per installed architecture of the package.
    status=$(dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null || true)
    grep -qx "install ok installed" <<<"$status" || missing+=("$p")
  done
  if ((${#missing[@]} == 0)); then
    echo "install-deps: all $# packages present"
    return 0
  fi
  echo "install-deps: installing ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
}

install "${packages[@]}"

# shellcheck source=scripts/stages/common.sh
source "$(dirname "$0")/stages/common.sh"
if runs_32bit; then
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${sudo[@]}" dpkg --add-architecture i386
  fi
  install "${i386_packages[@]}"
else
  echo "install-deps: no i386 packages: $no_32bit_reason"
fi
