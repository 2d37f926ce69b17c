#!/bin/bash
# CMake's emulator for the test programs: runs one Windows program with
# wine64, as the suite's Wine user when scripts/wine_env.sh named one (the
# tests then meet real permission faults), else as the caller. A program
# that ends with a code other than 0 gets a line naming the code, so that a
# test that died before it printed anything still says how it ended (the
# shell sees the low 8 bits: 53 is a DLL that could not be loaded, 128 and
# more a Unix signal).
#
# A test program's first line comes from GoogleTest's main. A program that
# ended with a code other than 0 without writing a byte to its output never
# reached it: it ended while Wine started it (seen four times in some
# 9,000 starts of loaded runs: exit code 1 within 20 to 300 ms, no word
# from Wine, the cause not found). That program is started once more, and says
# so; a test that fails prints its lines, and is not run again.
run_program() {
  if [ -n "${KESTRIN_TEST_USER:-}" ] && [ "$(id -u)" = 0 ]; then
    runuser -u "$KESTRIN_TEST_USER" -- env HOME="$(getent passwd "$KESTRIN_TEST_USER" | cut -d: -f6)" \
      USER="${USER:-kestrin}" LOGNAME="${LOGNAME:-kestrin}" WINEDEBUG=-all /usr/lib/wine/wine64 "$@"
  else
    env WINEDEBUG=-all /usr/lib/wine/wine64 "$@"
  fi
}

say_code() {
  echo "wine_run: ${1##*/} ended with exit code $2" >&2
}

# Only GoogleTest's programs are known to print first; any other (the
# updater that the release checks crash, say) is run once, whatever it does.
gtest=false
for argument in "$@"; do
  [[ "$argument" == --gtest_* ]] && gtest=true
done
if [ "$gtest" = false ]; then
  run_program "$@"
  code=$?
  [ "$code" = 0 ] || say_code "$1" "$code"
  exit "$code"
fi

output=$(mktemp)
trap 'rm -f "$output"' EXIT
for attempt in 1 2; do
  run_program "$@" | tee "$output"
  code=${PIPESTATUS[0]}
  [ "$code" = 0 ] && exit 0
  say_code "$1" "$code"
  [ "$attempt" = 1 ] && [ ! -s "$output" ] || exit "$code"
  echo "wine_run: ${1##*/} wrote no output before it ended: started once more" >&2
done
