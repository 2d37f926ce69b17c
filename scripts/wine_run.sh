#!/bin/bash
# CMake's emulator for the test programs: runs one Windows program with
# wine64, as the suite's Wine user when scripts/wine_env.sh named one (the
# tests then meet real permission faults), else as the caller.
if [ -n "${KESTRIN_TEST_USER:-}" ] && [ "$(id -u)" = 0 ]; then
  exec runuser -u "$KESTRIN_TEST_USER" -- env HOME="$(getent passwd "$KESTRIN_TEST_USER" | cut -d: -f6)" \
    USER="${USER:-kestrin}" LOGNAME="${LOGNAME:-kestrin}" WINEDEBUG=-all /usr/lib/wine/wine64 "$@"
fi
exec env WINEDEBUG=-all /usr/lib/wine/wine64 "$@"
