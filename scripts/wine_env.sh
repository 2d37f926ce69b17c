# Sourced by the scripts: a Wine prefix of the project's own, a persistent
# wineserver, and an Xvfb display for the message boxes, all independent of
# the user's locale, time zone and name.
#
# The suite's prefix belongs to an ordinary user (KESTRIN_TEST_USER, made by
# .ci/setup): root passes every permission check under Wine, so only an
# unprivileged user meets real access-denied faults. When the scripts run as
# root, every Wine process of the suite (the tests too, through
# scripts/wine_run.sh, CMake's emulator for them) runs as that user. A prefix
# of one's own (WINEPREFIX_OVERRIDE, as the demo uses) stays with the caller.
: "${BUILD_DIR:=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/mingw}"
export WINEPREFIX="${WINEPREFIX_OVERRIDE:-$BUILD_DIR/wineprefix}"
export WINEDEBUG=-all
export WINEARCH=win64
export LANG=C.UTF-8 LC_ALL=C.UTF-8 TZ=UTC
export USER=kestrin LOGNAME=kestrin
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
if [ "$(id -u)" = 0 ] && [ -z "${WINEPREFIX_OVERRIDE:-}" ] && id -u kestrin-test >/dev/null 2>&1; then
  export KESTRIN_TEST_USER=kestrin-test
else
  unset KESTRIN_TEST_USER
fi
# The test emulator's log and its runs' files (scripts/wine_run.sh).
export KESTRIN_EMULATOR_DIR="$BUILD_DIR/emulator"
# What start_faults sets up.
export KESTRIN_FULL_DISK="$BUILD_DIR/full-disk"
export KESTRIN_ROOT_FILE="$BUILD_DIR/faults/root-owned.txt"

# Without address randomisation, as every Wine process must run
# (scripts/no_aslr.sh): a shell that sourced this file by hand gets it per
# command; the test command and the demo have it already.
NO_ASLR=()
read -r personality </proc/self/personality
if (((0x$personality & 0x0040000) == 0)) && setarch "$(uname -m)" -R true 2>/dev/null; then
  NO_ASLR=(setarch "$(uname -m)" -R)
fi
unset personality

# Runs a command as the suite's Wine user (or as the caller when there is none).
as_wine_user() {
  if [ -n "${KESTRIN_TEST_USER:-}" ]; then
    "${NO_ASLR[@]}" runuser -u "$KESTRIN_TEST_USER" -- \
      env HOME="$(getent passwd "$KESTRIN_TEST_USER" | cut -d: -f6)" USER="$USER" LOGNAME="$LOGNAME" "$@"
  else
    "${NO_ASLR[@]}" "$@"
  fi
}

start_display() {
  if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then return; fi
  # Xvfb picks a free display itself (-displayfd) and takes over the lock
  # of one whose server has died: locks that killed servers leave behind
  # would otherwise use up every number one tried by hand.
  local number
  number=$(mktemp)
  # Without -auth the display takes clients of every local user, the
  # suite's Wine user included.
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$number" >/dev/null 2>&1 &
  XVFB_PID=$!
  for _ in $(seq 100); do
    if [ -s "$number" ]; then
      export DISPLAY=":$(tr -dc 0-9 <"$number")"
      rm -f "$number"
      for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && return; sleep 0.1; done
      break
    fi
    kill -0 "$XVFB_PID" 2>/dev/null || break
    sleep 0.1
  done
  rm -f "$number"
  echo "wine_env: could not start Xvfb" >&2
  return 1
}

start_wine() {
  mkdir -p "$(dirname "$WINEPREFIX")"
  if [ -n "${KESTRIN_TEST_USER:-}" ]; then
    # Wine refuses a prefix that another user owns, and one made by root
    # also names root's private server folder: a prefix left by an earlier
    # root run is made afresh.
    if [ -e "$WINEPREFIX" ] && [ "$(stat -c %U "$WINEPREFIX")" != "$KESTRIN_TEST_USER" ]; then
      WINEPREFIX="$WINEPREFIX" wineserver -k 2>/dev/null || true
      rm -rf "$WINEPREFIX"
    fi
    mkdir -p "$WINEPREFIX"
    chown "$KESTRIN_TEST_USER:" "$WINEPREFIX"
    local dir="$BUILD_DIR"
    if ! as_wine_user test -x "$dir/bin"; then
      echo "wine_env: $KESTRIN_TEST_USER cannot reach $dir/bin" >&2
      return 1
    fi
  fi
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "wine_env: creating the Wine prefix $WINEPREFIX"
    as_wine_user wineboot -i >/dev/null 2>&1 || true
    as_wine_user wineserver -w
  fi
  as_wine_user wineserver -p 2>/dev/null || true  # already running is fine
  # Keep Wine's debugger and crash dialog out of crash tests.
  as_wine_user wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ /d '' /f /reg:64 >/dev/null 2>&1 || true
  as_wine_user wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1 || true
  start_services
  start_desktop_keeper
}

# Checks that the prefix's services run before any test does. The first
# process of a new server starts them (through wineboot), and they keep
# that process's output open for as long as they run: the lines above, with
# their output going nowhere, are that process. A server kept from an
# earlier run whose services have ended would start them again from the
# first test that needs them, so it is started afresh once.
start_services() {
  local probe="$BUILD_DIR/bin/test_process.exe" log="$WINEPREFIX/services-check.txt"
  [ -f "$probe" ] || return 0
  local attempt
  for attempt in 1 2; do
    if as_wine_user /usr/lib/wine/wine64 "$probe" services 60000 </dev/null >/dev/null 2>"$log"; then
      return 0
    fi
    [ "$attempt" = 2 ] && break
    as_wine_user wineserver -k >/dev/null 2>&1 || true
    as_wine_user wineserver -w >/dev/null 2>&1 || true
    as_wine_user wineserver -p 2>/dev/null || true
    as_wine_user /usr/lib/wine/wine64 cmd /c exit </dev/null >/dev/null 2>&1 || true
  done
  echo "wine_env: the prefix's services did not start: $(tr '\n' ' ' <"$log")" >&2
  return 1
}

# Keeps one process on the desktop while the server lives, started with
# its output going nowhere: Wine starts the desktop's explorer.exe from the
# first process that needs it, and explorer.exe holds on to that process's
# output until the desktop closes, which would make ctest wait for a test
# that has long ended (tests/helpers/test_process.cc).
start_desktop_keeper() {
  local keeper="$BUILD_DIR/bin/test_process.exe" ready="$WINEPREFIX/desktop-ready"
  [ -f "$keeper" ] || return 0
  rm -f "$ready"
  as_wine_user /usr/lib/wine/wine64 "$keeper" desktop "Z:${ready//\//\\}" </dev/null >/dev/null 2>&1 &
  for _ in $(seq 300); do [ -e "$ready" ] && return 0; sleep 0.1; done
  echo "wine_env: the desktop did not come up" >&2
  return 1
}

# The faults that only root can set up, for the tests that meet them: a
# tmpfs of 4 MB at KESTRIN_FULL_DISK, owned by the Wine user, for the tests
# that fill a disk to the last byte (they take turns through a named mutex,
# testing_support::FullDisk), and KESTRIN_ROOT_FILE, a file that the Wine
# user may read but not write. Without root the tests that need them fail
# and say so.
start_faults() {
  [ "$(id -u)" = 0 ] || return 0
  mkdir -p "$KESTRIN_FULL_DISK"
  if mountpoint -q "$KESTRIN_FULL_DISK"; then umount "$KESTRIN_FULL_DISK"; fi
  local owner="uid=0,gid=0"
  if [ -n "${KESTRIN_TEST_USER:-}" ]; then
    owner="uid=$(id -u "$KESTRIN_TEST_USER"),gid=$(id -g "$KESTRIN_TEST_USER")"
  fi
  mount -t tmpfs -o "size=4m,mode=0755,$owner" kestrin-full-disk "$KESTRIN_FULL_DISK"
  mkdir -p "$(dirname "$KESTRIN_ROOT_FILE")"
  printf 'owned by root' > "$KESTRIN_ROOT_FILE"
  chown root:root "$KESTRIN_ROOT_FILE"
  chmod 0644 "$KESTRIN_ROOT_FILE"
}

stop_wine() {
  as_wine_user wineserver -k >/dev/null 2>&1 || true
  [ -n "${XVFB_PID:-}" ] && kill "$XVFB_PID" 2>/dev/null || true
  if [ "$(id -u)" = 0 ] && mountpoint -q "$KESTRIN_FULL_DISK" 2>/dev/null; then
    umount "$KESTRIN_FULL_DISK" || true
  fi
}

# Sums up the emulator's log: how many programs it started, how each kind
# ended, and every start that ended abnormally or has no end (its test
# timed out, or the emulator was killed), with the reason.
summarize_starts() {
  local log="$KESTRIN_EMULATOR_DIR/starts.log"
  if [ ! -s "$log" ]; then
    echo "emulator: no program was started"
    return 0
  fi
  awk -F'\t' '
    $1 == "start" { order[++starts] = $2; kind[$2] = $3; what[$2] = $4 " " $5; started[$3]++ }
    $1 == "end" {
      ended[$2] = 1; count[kind[$2], $3]++
      if ($3 == "abnormal") abnormal[++abnormals] = what[$2] ": " $7 " (exit code " $4 ")"
      if ($7 ~ /shared user data/) clashes++
    }
    END {
      for (i = 1; i <= starts; i++)
        if (!(order[i] in ended)) unended[++unendeds] = what[order[i]]
      printf "emulator: %d programs started: %d GoogleTest runs (%d passed, %d failed their tests," \
        " %d ended abnormally), %d other programs (%d ended with a code other than 0, which" \
        " their checks judge); %d without an end\n", starts, started["gtest"],
        count["gtest", "passed"], count["gtest", "failed"], count["gtest", "abnormal"],
        started["other"], count["other", "exit-code"], unendeds
      for (i = 1; i <= abnormals; i++) print "emulator: abnormal end: " abnormal[i]
      for (i = 1; i <= unendeds; i++) print "emulator: no end: " unended[i]
      printf "emulator: Wine could not map the shared user data in %d of these starts\n", clashes
    }' "$log"
}
