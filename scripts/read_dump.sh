#!/bin/bash
# Prints the stack of the thread that crashed in a dump of Updater.exe, with
# function names and source lines, read with Debian's lldb-16 (.ci/setup
# installs it).
#
#   scripts/read_dump.sh DUMP [SYMBOL-FOLDER]
#
# SYMBOL-FOLDER holds what was kept of the release that crashed: the image as
# it shipped (Updater.exe, signed or not) and either of its symbol files:
# the DWARF file (Updater.exe.debug), taken when it is there, or the PDB
# (Updater.pdb; a symbol store's two entries for the release, copied into
# one folder, will do). Without it, the build folder of this checkout
# (build/mingw/bin) is used. Before anything is read, the dump's image is
# compared with the folder's and the symbol file with the image
# (Updater/tools/symbols.py): when they do not match, it says so and exits
# with 1 rather than print names of another build. With the PDB, the
# faulting instruction is also named by llvm-symbolizer-16, by its address.
# Exit code 2: it could not run (usage, no lldb, the debugger failed).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 DUMP [SYMBOL-FOLDER]" >&2
  exit 2
fi
dump="$1"
folder="${2:-$here/../build/mingw/bin}"
lldb="${LLDB:-lldb-16}"
if ! command -v "$lldb" >/dev/null; then
  echo "read_dump: $lldb not found (bash .ci/setup installs it)" >&2
  exit 2
fi
if [ ! -f "$dump" ]; then
  echo "read_dump: no dump $dump" >&2
  exit 2
fi

status=0
match="$(python3 "$here/../Updater/tools/symbols.py" match "$dump" "$folder")" || status=$?
if [ "$status" = 1 ]; then
  echo "read_dump: no stack printed: the symbols in $folder are not those of the dump's image" >&2
  exit 1
elif [ "$status" != 0 ]; then
  echo "read_dump: no stack printed: the dump or the files in $folder could not be read" >&2
  exit 2
fi
echo "$match"
image="$(realpath "$(sed -n 's/^image: //p' <<<"$match")")"
symbols="$(realpath "$(sed -n 's/^symbols: //p' <<<"$match")")"
format="$(sed -n 's/^symbol format: //p' <<<"$match")"

# The thread that crashed is the one that lldb selects: the dump's exception
# names it, and its registers are those of the faulting instruction, not of
# the crash filter that wrote the dump. The innermost 256 frames are enough
# for an overflow's repeated ones.
out="$("$lldb" --batch --no-lldbinit \
  -o "target create --core \"$dump\" \"$image\"" \
  -o "image list" \
  -o "thread backtrace -c 256" 2>&1)" || {
  echo "$out" >&2
  echo "read_dump: $lldb failed" >&2
  exit 2
}
# lldb takes the DWARF file from the image's debug link; make sure it took
# the one that was checked. It takes the PDB that the image's CodeView
# record names from the image's folder, where the checked one is, and does
# not list it.
if [ "$format" = dwarf ] && ! grep -qxF "      $symbols" <<<"$out"; then
  echo "$out" >&2
  echo "read_dump: $lldb did not load $symbols" >&2
  exit 2
fi
# lldb-16 cannot read the range lists of the C runtime's DWARF 5 units (the
# MinGW libraries' own symbols) and says so for each; the frames of the
# image's code, built with DWARF 4, are not affected.
sed -n '/^(lldb) thread backtrace/,$p' <<<"$out" | sed '1d' |
  grep -v "DIE has DW_AT_ranges.*range extraction failed" || true
if [ "$format" = pdb ]; then
  # The faulting instruction's address in the image as linked (its base),
  # named from the PDB alone.
  read -r rva base < <(sed -n 's/^fault: \(0x[0-9a-f]*\) (image base \(0x[0-9a-f]*\))$/\1 \2/p' <<<"$match")
  if [ -n "${rva:-}" ]; then
    symbolizer="${SYMBOLIZER:-llvm-symbolizer-16}"
    named="$("$symbolizer" --obj="$image" --inlines --pretty-print \
      "$(printf '0x%x' $((base + rva)))" 2>&1)" || {
      echo "$named" >&2
      echo "read_dump: $symbolizer failed" >&2
      exit 2
    }
    sed '/^$/d; s/^/faulting instruction: /' <<<"$named"
  fi
fi
