#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# Packages: the .deb (lintian, installed, found by hosts, renders, removed cleanly) and the Windows zip.
#
# In build-package, configured as a user's build (Release, no tests, no
# benchmarks): the Debian package by CPack, checked for its files, version
# and computed dependencies, and by lintian (no errors, no warnings). Then it
# is installed into this machine with apt-get, and checked there: the VST
# plug-in is found in the folders Linux VST hosts search and passes the
# project's host check (same hash as the build tree's binary) and Ardour's
# scanner; lv2ls lists the LV2 plug-in from /usr/lib/lv2; /usr/bin/morvel-render
# renders the demo through each of them, to the same bits as the build tree;
# the programs print the package's version and have man pages. Finally it is
# purged, and the file list of the system (/etc, /opt, /usr and /var outside
# caches, logs and temporary files) must be as before: what differs
# in the package's folders, in its file list or under a name with "morvel" in
# it fails the stage; other differences (another process installing
# something meanwhile) are listed.
#
# The Windows zip is made from the MinGW builds of the earlier stages (their
# DLLs are brought up to date here) and checked: both DLLs in their folders,
# each of the right kind, with matching hashes, and the README.
#
# Installing needs root (as in CI): elsewhere the stage skips once the
# package is checked. The machine is left as it was found, however the stage
# ends: the package, and any package that apt-get installed with it, are
# purged on exit. Where a package named morvel is installed already, the
# stage does not replace it: it skips, and fails under CI. The Windows zip
# is left out where the MinGW-w64 compilers are missing (fails under CI).
# About 1.5 minutes on two cores after the native and MinGW stages, most of
# it its own build; the install, checks and purge take about 30 s.
# shellcheck source=scripts/stages/common.sh
source "$(dirname "$0")/common.sh"

build_dir=build-package
uri=urn:vantrelmuskar:morvel
scratch=$(mktemp -d "${TMPDIR:-/tmp}/morvel-package.XXXXXX")
on_exit 'rm -rf "$scratch"'
# apt-get reads the package as its unprivileged user.
chmod 755 "$scratch"

for tool in cpack dpkg-deb dpkg-shlibdeps help2man lintian lv2ls lv2info man unzip; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done

# ---- build and package ----------------------------------------------------
quiet "$scratch/configure.log" configure "$build_dir" -DMORVEL_TESTS=OFF -DMORVEL_BENCHMARKS=OFF
quiet "$scratch/build.log" build "$build_dir"
rm -f "$build_dir"/morvel_*.deb
quiet "$scratch/cpack.log" bash -c "cd '$build_dir' && cpack -G DEB"
debs=("$build_dir"/morvel_*.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || fail "cpack made no single morvel_*.deb in $build_dir"
deb=${debs[0]}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build_dir/CMakeCache.txt")
programs=(morvel-render)
[[ -x $build_dir/bin/morvel-live ]] && programs+=(morvel-live)
echo "$deb: version $version, programs ${programs[*]}"

# ---- what the package holds -------------------------------------------------
fields=$(dpkg-deb --field "$deb" Package Version Architecture Depends)
echo "$fields"
grep -qx "Version: $version" <<<"$fields" || fail "$deb: the version is not the project's $version"
grep -q "^Depends: .*libc6 (>= " <<<"$fields" || fail "$deb: no dependencies computed from its binaries"
contents=$(dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|')
expected=(/usr/lib/vst/morvel.so /usr/lib/lv2/morvel.lv2/morvel.so
  /usr/lib/lv2/morvel.lv2/manifest.ttl /usr/lib/lv2/morvel.lv2/morvel.ttl
  /usr/lib/lv2/morvel.lv2/presets.ttl
  /usr/share/doc/morvel/copyright /usr/share/doc/morvel/changelog.gz
  /usr/share/doc/morvel/README.md)
for program in "${programs[@]}"; do
  expected+=("/usr/bin/$program" "/usr/share/man/man1/$program.1.gz")
done
for path in "${expected[@]}"; do
  grep -qx "$path" <<<"$contents" || fail "$deb holds no $path"
done
echo "$deb holds the plug-ins, ${programs[*]}, their man pages, copyright and changelog"

# ---- lintian ------------------------------------------------------------------
# Every tag is shown (information tags too); errors and warnings fail.
echo "+ lintian --display-info --fail-on error,warning $deb"
lintian_status=0
lintian --display-info --fail-on error,warning "$deb" >"$scratch/lintian.log" 2>&1 || lintian_status=$?
grep -v '^running with root privileges' "$scratch/lintian.log" || true
((lintian_status == 0)) || fail "lintian finds errors or warnings in $deb (above)"
echo "lintian: no errors, no warnings"

# ---- the Windows zip ------------------------------------------------------------
# windows_dll BUILD_DIR TOOLCHAIN TRIPLE: the plug-in DLL of a MinGW build,
# configured as that build's stage does and brought up to date (nothing to do
# after that stage); empty where the cross compiler is not installed.
windows_dll() {
  local dir=$1 toolchain=$2 triple=$3
  command -v "$triple-g++" >/dev/null || return 0
  quiet "$scratch/$dir.log" configure "$dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" >&2
  quiet "$scratch/$dir-build.log" build "$dir" --target morvel >&2
  echo "$dir/bin/morvel.dll"
}
dll32=$(windows_dll build-mingw-i686 cross/toolchain-mingw-i686.cmake i686-w64-mingw32)
dll64=$(windows_dll build-mingw-x86_64 cross/toolchain-mingw-x86_64.cmake x86_64-w64-mingw32)
if [[ -n $dll32 && -n $dll64 ]]; then
  run cmake -DI686_DLL="$dll32" -DX86_64_DLL="$dll64" -DOUTPUT_DIR="$build_dir" \
    -P cmake/package/windows_zip.cmake
  zip=$build_dir/morvel-$version-windows.zip
  [[ -f $zip ]] || fail "no $zip"
  unzip -l "$zip"
  unzip -q -d "$scratch/zip" "$zip"
  top=$scratch/zip/morvel-$version-windows
  for file in 32-bit/morvel.dll 64-bit/morvel.dll README.txt LICENSE.txt SHA256SUMS.txt; do
    [[ -f $top/$file ]] || fail "$zip holds no morvel-$version-windows/$file"
  done
  (cd "$top" && sha256sum --strict -c SHA256SUMS.txt) || fail "$zip: the DLLs do not match SHA256SUMS.txt"
  for dll in 32-bit/morvel.dll 64-bit/morvel.dll; do
    grep -q "^[0-9a-f]\{64\} \*$dll"$'\r'"\?$" "$top/SHA256SUMS.txt" ||
      fail "$zip: SHA256SUMS.txt does not list $dll"
  done
  objdump -f "$top/32-bit/morvel.dll" | grep -q 'file format pei-i386$' ||
    fail "$zip: 32-bit/morvel.dll is not a 32-bit Windows DLL"
  objdump -f "$top/64-bit/morvel.dll" | grep -q 'file format pei-x86-64$' ||
    fail "$zip: 64-bit/morvel.dll is not a 64-bit Windows DLL"
  grep -q 'VST' "$top/README.txt" || fail "$zip: README.txt says nothing of plug-in folders"
  grep -q 'ISC License' "$top/LICENSE.txt" || fail "$zip: LICENSE.txt is not Morvel's licence"
  echo "$zip: both DLLs, each of its kind, with their hashes, the README and the licence"
else
  left_out "the Windows zip: no MinGW-w64 cross compilers here (scripts/install-deps.sh installs them)"
fi

# ---- install into the machine ---------------------------------------------------
if [[ $(id -u) -ne 0 ]]; then
  skip "root privileges" "the package was built and checked; installing it into the machine needs root"
fi
# installed PACKAGE: whether dpkg has it installed (or half-installed).
installed() { [[ $(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null) == ?[iUFHW]* ]]; }
if installed morvel; then
  unable "a package named morvel is installed on this machine already: not replacing it"
fi

# The system's files (where packages put theirs), outside what changes by
# itself: caches, logs, temporary files, apt's lists.
file_list() {
  find /etc /opt /usr /var \( -path /var/tmp -o -path /var/cache -o -path /var/log \
    -o -path /var/lib/apt -o -path "$PWD" -o -path "$scratch" \) -prune -o -print 2>/dev/null |
    LC_ALL=C sort
}
file_list >"$scratch/files-before"

apt=(env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900)
cp "$deb" "$scratch/"
deb_here=$scratch/$(basename "$deb")
# What apt-get will install: the package and any dependency still missing.
"${apt[@]}" install -s "$deb_here" >"$scratch/simulate.log" 2>&1 ||
  { cat "$scratch/simulate.log"; fail "apt-get cannot install $deb"; }
mapfile -t new_packages < <(awk '$1 == "Inst" {print $2}' "$scratch/simulate.log")
echo "apt-get installs: ${new_packages[*]}"
purge() {
  local present=() p
  for p in "${new_packages[@]}"; do
    installed "$p" && present+=("$p")
  done
  ((${#present[@]} > 0)) || return 0
  echo "+ apt-get purge ${present[*]}"
  "${apt[@]}" purge -y -q "${present[@]}" >"$scratch/purge.log" 2>&1 || {
    cat "$scratch/purge.log" >&2
    return 1
  }
}
on_exit purge
quiet "$scratch/install.log" "${apt[@]}" install -y "$deb_here"

# ---- checks of the installed package -------------------------------------------------
run dpkg -L morvel

# The folders Linux VST hosts search by default (LXVST_PATH unset).
vst_folders=(/usr/local/lib/vst /usr/local/lib64/vst /usr/lib/vst /usr/lib64/vst)
[[ -z ${HOME:-} ]] || vst_folders+=("$HOME/.vst")
found=$(find "${vst_folders[@]}" -maxdepth 1 -name '*.so' 2>/dev/null | grep '/morvel\.so$' || true)
echo "VST folders: $(tr '\n' ' ' <<<"$found")"
grep -qx /usr/lib/vst/morvel.so <<<"$found" || fail "no morvel.so in the VST folders hosts search"

# The project's host check: loads, asks, plays the fixed session; the hash
# must be the build tree's (stripping changes no code).
configure build-native -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >"$scratch/native-configure.log" 2>&1 ||
  { cat "$scratch/native-configure.log"; fail "build-native cannot be configured"; }
quiet "$scratch/host-check-build.log" build build-native --target host_check
host_check=build-native/bin/host_check
echo "+ $host_check /usr/lib/vst/morvel.so"
"$host_check" /usr/lib/vst/morvel.so >"$scratch/host-check-installed.log" ||
  { cat "$scratch/host-check-installed.log"; fail "the host check fails on /usr/lib/vst/morvel.so"; }
cat "$scratch/host-check-installed.log"
"$host_check" "$build_dir/bin/morvel.so" >"$scratch/host-check-build.log" ||
  fail "the host check fails on $build_dir/bin/morvel.so"
hash_of() { sed -n 's/^output-hash \([0-9a-f]*\) .*/\1/p' "$1"; }
[[ -n $(hash_of "$scratch/host-check-build.log") &&
  $(hash_of "$scratch/host-check-installed.log") == $(hash_of "$scratch/host-check-build.log") ]] ||
  fail "the installed plug-in's session hash differs from the build tree's"

# Ardour's scanner, a third-party host's, with a home of its own.
ardour_lib=$(find /usr/lib -maxdepth 1 -name 'ardour[0-9]*' | sort -V | tail -n 1)
if [[ -n $ardour_lib && -x $ardour_lib/ardour-vst-scanner ]]; then
  mkdir -p "$scratch/home"
  run env HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/home/.config" \
    XDG_CACHE_HOME="$scratch/home/.cache" LD_LIBRARY_PATH="$ardour_lib" \
    timeout 120 "$ardour_lib/ardour-vst-scanner" /usr/lib/vst/morvel.so >"$scratch/scan.log" 2>&1 ||
    { cat "$scratch/scan.log"; fail "Ardour's scanner fails on /usr/lib/vst/morvel.so"; }
  cat "$scratch/scan.log"
  grep -q "Found Plugin: .* Morvel" "$scratch/scan.log" || fail "Ardour's scanner does not find Morvel"
else
  echo "Ardour's scanner not installed: not run"
fi

# LV2: found by lilv's default search path.
listed=$(env -u LV2_PATH lv2ls)
grep -qx "$uri" <<<"$listed" || fail "lv2ls does not list $uri"
env -u LV2_PATH lv2info "$uri" | grep -Eq "^\s*Bundle:\s+file:///usr/lib/lv2/morvel\.lv2/$" ||
  fail "lv2info finds $uri elsewhere than in /usr/lib/lv2"
echo "lv2ls lists $uri, from /usr/lib/lv2/morvel.lv2"

# The demo from /usr/bin: the installed plug-in by default, and the LV2 one
# by its URI, to the build tree's bits.
mkdir -p "$scratch/demo"
(cd "$scratch/demo" && run env -u LV2_PATH /usr/bin/morvel-render) ||
  fail "/usr/bin/morvel-render does not render the demo"
for file in morvel-demo.wav morvel-demo.png; do
  [[ -s $scratch/demo/$file ]] || fail "the installed renderer's demo wrote no $file"
done
run "$build_dir/bin/morvel-render" --quiet --output "$scratch/build.raw"
(cd "$scratch/demo" && run env -u LV2_PATH /usr/bin/morvel-render --quiet --output vst.raw &&
  run env -u LV2_PATH /usr/bin/morvel-render --quiet --lv2 "$uri" --output lv2.raw) ||
  fail "/usr/bin/morvel-render failed"
cmp "$scratch/build.raw" "$scratch/demo/vst.raw" ||
  fail "the installed renderer and plug-in play the demo otherwise than the build tree"
cmp "$scratch/build.raw" "$scratch/demo/lv2.raw" ||
  fail "the installed LV2 plug-in plays the demo otherwise than the VST build"
echo "/usr/bin/morvel-render renders the demo, through the installed VST and LV2 plug-ins alike"

# Versions and man pages.
installed_version=$(dpkg-query -W -f='${Version}' morvel)
for program in "${programs[@]}"; do
  said=$("/usr/bin/$program" --version) || fail "$program --version fails"
  [[ $said == "$program $installed_version" ]] ||
    fail "$program --version says '$said', the package is $installed_version"
  page=$(man -w "$program") || fail "man finds no page of $program"
  [[ $page == "/usr/share/man/man1/$program.1.gz" ]] || fail "man finds $program's page at $page"
  MANPAGER=cat MANWIDTH=80 man "$program" 2>/dev/null >"$scratch/$program.man"
  grep -q "^SYNOPSIS" "$scratch/$program.man" && grep -q -- "--help" "$scratch/$program.man" ||
    fail "the man page of $program has no synopsis or options"
  echo "$program: version $installed_version, man page $page"
done

# ---- remove: nothing is left --------------------------------------------------------
purge
for p in "${new_packages[@]}"; do
  ! installed "$p" || fail "$p is still installed after the purge"
done
file_list >"$scratch/files-after"
LC_ALL=C comm -3 "$scratch/files-before" "$scratch/files-after" | sed 's/^\t/after purge only: /; t; s/^/before install only: /' \
  >"$scratch/files-differ"
ours=$(grep -E ': (/usr/lib/vst|/usr/lib/lv2|.*morvel)' "$scratch/files-differ" || true)
for path in $contents; do
  grep -qx "after purge only: $path" "$scratch/files-differ" && ours+=$'\n'"after purge only: $path"
done
others=$(grep -vxF -f <(printf '%s\n' "$ours") "$scratch/files-differ" || true)
[[ -z $others ]] || printf 'changed meanwhile, not by this package:\n%s\n' "$others"
[[ -z ${ours//$'\n'/} ]] || fail "$(printf 'the purge leaves the machine otherwise than it was:\n%s' "$ours")"
echo "purged: the machine's file list is as before, and no package installed here is left"
