#!/bin/bash
# Builds everything and runs every test under Wine. On a fresh Debian 12
# machine (as root) it installs what it needs first. Run as root, the build
# stays root's and the Windows programs run as the unprivileged test user
# (scripts/wine_env.sh), with a small full file system mounted for them.
# Everything runs without address randomisation (scripts/no_aslr.sh). The
# last lines sum up what the test emulator started and how each ended.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/no_aslr.sh "$@"
bash .ci/setup
BUILD_DIR="$PWD/build/mingw"
if [ "$(id -u)" = 0 ] && id -u kestrin-test >/dev/null 2>&1 &&
   ! runuser -u kestrin-test -- test -x "$PWD"; then
  # A checkout in a private folder (CI clones into one): the test user could
  # not reach its build tree, so it goes where every user can.
  BUILD_DIR="/var/tmp/kestrin-tests/$(printf %s "$PWD" | sha256sum | cut -c1-16)"
  echo "test: building in $BUILD_DIR, which the test user can reach"
fi
export BUILD_DIR

# The trees under /var/tmp/kestrin-tests are reused by the next run of the
# same checkout. Each run holds its tree's lock (fd 8, kept from the
# set-up's daemons) until it ends, so a second run of that checkout waits
# for the first, and a tree whose lock is free is in no run's use: such a
# tree is removed, under its lock, once its checkout is gone or it has not
# been used for two days. A run that meets a tree being removed waits for
# the lock and then builds afresh.
if [[ "$BUILD_DIR" == /var/tmp/kestrin-tests/* ]]; then
  trees=/var/tmp/kestrin-tests
  mkdir -p "$trees/.locks"
  exec 8>"$trees/.locks/${BUILD_DIR##*/}"
  if ! flock -n 8; then
    echo "test: another run of this checkout is using $BUILD_DIR: waiting for it to end"
    flock 8
  fi
  for tree in "$trees"/*/; do
    tree=${tree%/}
    [ "$tree" = "$BUILD_DIR" ] && continue
    checkout=$(cat "$tree/.checkout" 2>/dev/null || true)
    # Used within two days: a run stamps .checkout, ctest writes its log.
    recent=$(find "$tree/.checkout" "$tree/Testing/Temporary/LastTest.log" "$tree" -maxdepth 0 \
      -mtime -2 2>/dev/null || true)
    if { [ -z "$checkout" ] || [ -d "$checkout" ]; } && [ -n "$recent" ]; then
      continue
    fi
    (
      flock -n 9 || exit 0
      # A run that was killed leaves its server and its full disk behind.
      if [ -d "$tree/wineprefix" ]; then
        runuser -u kestrin-test -- env WINEPREFIX="$tree/wineprefix" wineserver -k 2>/dev/null || true
      fi
      findmnt -rn -o TARGET | grep "^$tree/" | xargs -r umount 2>/dev/null || true
      if rm -rf --one-file-system "$tree"; then
        echo "test: removed $tree, the unused build tree of ${checkout:-an unknown checkout}"
      else
        echo "test: could not remove all of $tree, the unused build tree of ${checkout:-an unknown checkout}"
      fi
    ) 9>"$trees/.locks/${tree##*/}"
  done
  mkdir -p "$BUILD_DIR"
  printf '%s\n' "$PWD" >"$BUILD_DIR/.checkout"
fi

# The Inno Setup compiler for the installer round trip, as locked; in the
# build tree, where the test user reaches it.
mkdir -p "$BUILD_DIR/installer"
cp tests/installer/package.json tests/installer/package-lock.json "$BUILD_DIR/installer/"
(cd "$BUILD_DIR/installer" && npm ci --no-audit --no-fund --loglevel=error)
cmake --preset mingw -B "$BUILD_DIR" >/dev/null
cmake --build "$BUILD_DIR"
. scripts/wine_env.sh
start_display 8>&-
start_wine 8>&-
trap stop_wine EXIT
start_faults
# The emulator's log of this run (scripts/wine_run.sh).
rm -rf "$KESTRIN_EMULATOR_DIR"
set +e
ctest --test-dir "$BUILD_DIR" --output-on-failure --parallel 4 --timeout 240 "$@"
result=$?
set -e
summarize_starts || echo "test: the emulator's log could not be summed up"
if [ "$KESTRIN_NO_ASLR" = refused ]; then
  echo "test: this run had address randomisation on: the machine refused to turn it off (first line)"
fi
exit "$result"
