#!/usr/bin/env bash
# Static inspection of a Windows plug-in DLL, without running it:
#   - the file format (pei-i386 for the shipped 32-bit binary, pei-x86-64);
#   - the export table holds exactly one name, `main`;
#   - only system DLLs are imported: the C/C++ runtimes of the compiler
#     (libstdc++, libgcc, winpthread) are linked in, not needed beside it;
#   - an entry point is set (the load notification runs through it) and, when
#     the symbol table is present, DllMain is in the image;
#   - the entry point's translation unit included host/aeffect.h, whose
#     static_asserts pin the record layout: the build succeeding proves them.
# Usage: check-windows-dll.sh OBJDUMP DLL FORMAT BUILD_DIR
set -euo pipefail
objdump=$1 dll=$2 format=$3 build_dir=$4
failures=0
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

allowed='^(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|ntdll|msvcrt|ucrtbase|api-ms-win-[a-z0-9-]+)\.dll$'
imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers")
[[ -n $imports ]] || bad "no imports found"
for name in $imports; do
  lower=${name,,}
  if [[ $lower =~ $allowed ]]; then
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

if ((failures > 0)); then
  echo "$dll: $failures check(s) failed" >&2
  exit 1
fi
echo "$dll: all static checks passed"
