#!/bin/bash
# CMake's emulator for the test programs: runs one Windows program with
# wine64, as the suite's Wine user when scripts/wine_env.sh named one (the
# tests then meet real permission faults), else as the caller. A program
# that ends with a code other than 0 gets a line naming the code, so that a
# test that died before it printed anything still says how it ended (the
# shell sees the low 8 bits: 53 is a DLL that could not be loaded, 128 and
# more a Unix signal).
if [ -n "${KESTRIN_TEST_USER:-}" ] && [ "$(id -u)" = 0 ]; then
  runuser -u "$KESTRIN_TEST_USER" -- env HOME="$(getent passwd "$KESTRIN_TEST_USER" | cut -d: -f6)" \
    USER="${USER:-kestrin}" LOGNAME="${LOGNAME:-kestrin}" WINEDEBUG=-all /usr/lib/wine/wine64 "$@"
else
  env WINEDEBUG=-all /usr/lib/wine/wine64 "$@"
fi
code=$?
[ "$code" = 0 ] || echo "wine_run: ${1##*/} ended with exit code $code" >&2
exit "$code"
