#!/bin/bash
# Reports every function of the product (Updater/, its headers included)
# longer than 40 lines or of a cognitive complexity above 15, and every call
# of a Win32 function the product uses whose result is dropped (a result
# dropped on purpose is cast to void, with a comment that says why), as
# clang-tidy finds them, from the build's compile_commands.json. The
# product's own functions whose result must be examined are [[nodiscard]],
# which the build (warnings as errors) enforces. Exits non-zero when
# anything is reported. Needs clang-tidy (Debian: apt-get install
# clang-tidy).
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
# Warning options of the build's clang-16 that clang-tidy's LLVM 14 does
# not know are passed over, not errors.
EXTRA=(--extra-arg=-Wno-unknown-warning-option)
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
# The Win32 calls of the product whose result tells success or failure, or
# hands over what must be released.
WIN32_CALLS=(
  CloseHandle CoCreateInstance CoInitialize CoInitializeEx CommandLineToArgvW
  CompareStringOrdinal CreateDirectoryW CreateFileW CreateStreamOnHGlobal DeleteFileW
  ExpandEnvironmentStringsW FindClose FindFirstFileExW FindFirstFileW FindNextFileW
  FlushFileBuffers FormatMessageW GetCurrentDirectoryW GetDiskFreeSpaceExW GetDiskFreeSpaceW
  GetEnvironmentVariableW GetFileAttributesExW GetFileAttributesW GetFileInformationByHandle
  GetFileInformationByHandleEx GetFileType GetFinalPathNameByHandleW GetFullPathNameW
  GetHGlobalFromStream GetModuleFileNameW GetModuleHandleW GetProcAddress GetProcessTimes
  GetVolumePathNameW GetWindowsDirectoryW GlobalLock GlobalUnlock InitOnceExecuteOnce
  LoadLibraryW LocalFree MessageBoxW OpenProcess PathCanonicalizeW ReadFile RegCloseKey
  RegOpenKeyExW RegQueryValueExW RegSetValueExW RemoveDirectoryW SetEndOfFile
  SetFileInformationByHandle SetFilePointerEx SetThreadStackGuarantee SetUnhandledExceptionFilter
  ShellExecuteW TerminateProcess WaitForSingleObject WriteFile
)
CHECKED=$(printf '::%s;' "${WIN32_CALLS[@]}")
clang-tidy -p "$TIDY_DIR" --quiet "${EXTRA[@]}" \
  --checks='-*,readability-function-size,readability-function-cognitive-complexity,bugprone-unused-return-value' \
  --config="{CheckOptions: [{key: readability-function-size.LineThreshold, value: 40},
             {key: readability-function-cognitive-complexity.Threshold, value: 15},
             {key: bugprone-unused-return-value.CheckedFunctions, value: '${CHECKED%;}'}]}" \
  --header-filter="^$ROOT/Updater/" --warnings-as-errors='*' "${FILES[@]}"
