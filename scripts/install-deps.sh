#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Installs the Debian packages that building, demonstrating and testing Morvel
# need. Idempotent: does nothing when all are present. Runs apt-get as root, or
# through sudo otherwise. This list is the one place to add a package.
#
# Usage: scripts/install-deps.sh [--list] [build|web|all]
#   build   the first group only: what building everything that is shipped (the
#           plug-ins, the renderer, the live host) and playing the demo need
#   web     the first group and what building the web page adds
#   all     both groups (the default): the first and what the tests add
#   --list  print the group's packages, one a line, instead of installing them
#           (the arm64 packages that "all" adds, and the i386 ones it adds where
#           they run, go to stderr)
set -euo pipefail

usage="usage: scripts/install-deps.sh [--list] [build|web|all]"
list=0
if [[ ${1:-} == --list ]]; then
  list=1
  shift
fi

# The first group: building and the demo.
build_packages=(
  # Compiler and build tools
  cmake make g++ pkg-config
  # Offline renderer: audio files and plots
  libsndfile1-dev libcairo2-dev
  # LV2 build and the renderer's LV2 backend: interface headers, host library
  lv2-dev liblilv-dev
  # Live host: JACK client, resampling of its file loop
  libjack-jackd2-dev libsoxr-dev
)

# The web page (scripts/serve-web.sh), beside the first group: Clang 14 for
# WebAssembly with its linker, the C and C++ libraries and the compiler
# runtime for wasm32, and wasm-opt.
web_packages=(clang-14 lld-14 wasi-libc libc++-14-dev-wasm32 libc++abi-14-dev-wasm32
  libclang-rt-14-dev-wasm32 binaryen)

# The second group: what the tests add.
test_packages=(
  # Style (layout, and braces on every body) and the repository's file list
  clang-format clang-tidy git
  # Test and benchmark libraries
  libgtest-dev googletest libbenchmark-dev
  # 32-bit Linux build, run under qemu where 32-bit programs do not run; the
  # 64-bit ARM build's linker and tools (Clang, below, compiles it), run
  # under qemu-aarch64 (its arm64 libraries below)
  gcc-multilib g++-multilib qemu-user binutils-aarch64-linux-gnu
  # Windows builds (32 and 64 bit), run under Wine (32-bit Wine below)
  g++-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 wine64
  # Sanitizers and fuzzing
  clang-14 libclang-rt-14-dev valgrind
  # A third-party plug-in, loaded as a black box by host tests
  amsynth
  # LV2 tests: the host library's tools, a schema validator, and a JACK host
  # with a dummy-backend server
  lilv-utils sordi jalv jackd2
  # The live stage's PipeWire part: a PipeWire of its own and its JACK
  # interface (pw-jack), which change rate and period under morvel-live
  pipewire pipewire-jack
  # The DAW stage: Ardour builds and exports a session with the plug-in; sox
  # makes its timbres, fftw analyses the export
  ardour sox libfftw3-dev
  # The README's pictures of Ardour (scripts/daw-screenshots.sh): a virtual
  # X server, keystrokes and clicks, window dumps turned into PNG
  xvfb xdotool x11-apps netpbm
  # The package stage: the Debian package (dependencies from dpkg-shlibdeps,
  # which needs file), its man pages, its checker, the man reader and zip
  dpkg-dev file help2man lintian man-db unzip
  # The web stage: the web page's build (below), node to run it, and a
  # headless browser that puppeteer-core (pinned in web/package-lock.json,
  # installed by npm ci) drives; no browser is ever downloaded
  "${web_packages[@]}" nodejs chromium
)

# Only with the tests' group, and only where this machine runs 32-bit x86
# programs (scripts/stages/common.sh finds out by running one): Debian's
# 32-bit Wine, which runs the shipped 32-bit DLL and its tests, and the i386
# Google Benchmark, for timing the 32-bit build. Elsewhere the stages take
# their fallback paths and these would only cost time.
i386_packages=(wine32:i386 libbenchmark-dev:i386)

# Only with the tests' group: the 64-bit ARM build's libraries, Debian's arm64
# ones beside the machine's own (multiarch; the architecture is added first):
# the C++ runtime, and what the renderer and the LV2 bundle link. Debian's
# cross g++ cannot be installed beside gcc-multilib, so Clang (clang-14,
# above) compiles for arm64.
arm64_packages=(libstdc++-12-dev:arm64 libsndfile1-dev:arm64 libcairo2-dev:arm64
  liblilv-dev:arm64 lv2-dev:arm64 libsoxr-dev:arm64)

(($# <= 1)) || { echo "$usage" >&2; exit 2; }
group=${1:-all}
case $group in
  build) packages=("${build_packages[@]}") ;;
  web) packages=("${build_packages[@]}" "${web_packages[@]}") ;;
  all) packages=("${build_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "install-deps: unknown group '$group'" >&2
    echo "$usage" >&2
    exit 2
    ;;
esac
if ((list)); then
  printf '%s\n' "${packages[@]}"
  if [[ $group == all ]]; then
    echo "and with the arm64 architecture added: ${arm64_packages[*]}" >&2
    echo "and where 32-bit x86 programs run: ${i386_packages[*]}" >&2
  fi
  exit 0
fi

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
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
    "${missing[@]}"
}

install "${packages[@]}"
[[ $group == all ]] || exit 0

if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  "${sudo[@]}" dpkg --add-architecture arm64
  "${sudo[@]}" apt-get update -qq
fi
install "${arm64_packages[@]}"

# npm for the web stage: Debian's package, unless the installed node already
# brings its own (node's upstream packages do, and conflict with Debian's).
command -v npm >/dev/null || install npm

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
