#!/bin/bash
# Reports every function of the product (Updater/, its headers included)
# longer than 40 lines or of a cognitive complexity above 15, as clang-tidy
# counts them, from the build's compile_commands.json. Exits non-zero when
# any is reported. Needs clang-tidy (Debian: apt-get install clang-tidy).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT="$PWD"
BUILD_DIR="${BUILD_DIR:-$ROOT/build/mingw}"
if [ ! -e "$BUILD_DIR/compile_commands.json" ]; then
  cmake --preset mingw -B "$BUILD_DIR" >/dev/null
fi
# clang finds the MinGW C headers by itself, not the C++ library of the
# cross compiler: those folders come from the compiler that the build uses.
COMPILER=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))[0]["command"].split()[0])' \
  "$BUILD_DIR/compile_commands.json")
EXTRA=()
while read -r dir; do
  EXTRA+=("--extra-arg=-isystem$dir")
done < <(echo | "$COMPILER" -E -x c++ - -v 2>&1 | sed -n 's|^ \(/.*/include/c++.*\)$|\1|p')
mapfile -t FILES < <(python3 -c '
import json, sys
for entry in json.load(open(sys.argv[1])):
    if entry["file"].startswith(sys.argv[2]) and entry["file"].endswith(".cc"):
        print(entry["file"])' "$BUILD_DIR/compile_commands.json" "$ROOT/Updater/")
# clang-tidy (Debian 12: LLVM 14) does not know every option of the build's
# clang-16: those go from a copy of the compile commands.
TIDY_DIR="$(mktemp -d)"
trap 'rm -rf "$TIDY_DIR"' EXIT
python3 -c '
import json, sys
entries = json.load(open(sys.argv[1]))
for entry in entries:
    entry["command"] = entry["command"].replace(" -gno-codeview-command-line", "")
json.dump(entries, open(sys.argv[2], "w"))' "$BUILD_DIR/compile_commands.json" \
  "$TIDY_DIR/compile_commands.json"
clang-tidy -p "$TIDY_DIR" --quiet "${EXTRA[@]}" \
  --checks='-*,readability-function-size,readability-function-cognitive-complexity' \
  --config='{CheckOptions: [{key: readability-function-size.LineThreshold, value: 40},
             {key: readability-function-cognitive-complexity.Threshold, value: 15}]}' \
  --header-filter="^$ROOT/Updater/" --warnings-as-errors='*' "${FILES[@]}"
