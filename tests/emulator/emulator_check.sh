#!/bin/bash
# Checks the test emulator (scripts/wine_run.sh) on the build host: each
# program is started once, a GoogleTest program that did not end its run
# itself fails whatever its exit code, an address clash is reported (never
# a pass), and the suite's Wine processes run without address
# randomisation. Arguments: the case, the emulator, emulator_probe.exe
# (test_process.exe lies beside it), a folder of the build tree that the
# Wine user can reach. The emulator logs to a folder of the check's own, so
# that the suite's count holds the suite's programs only.
set -u
case_name=$1 emulator=$2 probe=$3 base=$4
helper="$(dirname "$probe")/test_process.exe"
work=$(mktemp -d "$base/emulator-check.XXXXXX")
chmod 0777 "$work"
trap 'rm -rf "$work"' EXIT
export KESTRIN_EMULATOR_DIR="$work/emulator"
log="$KESTRIN_EMULATOR_DIR/starts.log"
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

windows_path() {
  echo "Z:${1//\//\\}"
}

# Runs the probe's test |1| through the emulator with the environment
# entries that follow; sets |code| (the emulator's exit code), |starts| (of
# the log) and the fields of the log's last end line: |verdict|,
# |wine_code| (the program's own exit code) and |why|.
run_probe() {
  local test=$1
  shift
  env "$@" "$emulator" "$probe" "--gtest_filter=EmulatorProbe.$test" >"$work/out" 2>"$work/err"
  code=$?
  read_log
}

read_log() {
  starts=$(grep -c '^start' "$log" 2>/dev/null)
  verdict=- wine_code=- why=-
  IFS=$'\t' read -r _ _ verdict wine_code _ _ why < <(grep '^end' "$log" 2>/dev/null | tail -n 1)
}

# Compares what run_probe set with the expected emulator outcome (0 or
# "fails"), verdict and number of starts.
expect() {
  local outcome=$1 expected_verdict=$2 expected_starts=$3
  if { [ "$outcome" = 0 ] && [ "$code" != 0 ]; } || { [ "$outcome" = fails ] && [ "$code" = 0 ]; }; then
    fail "the emulator ended with $code where $outcome was due"
  fi
  [ "$verdict" = "$expected_verdict" ] || fail "verdict '$verdict' where '$expected_verdict' was due"
  [ "$starts" = "$expected_starts" ] || fail "$starts starts where $expected_starts were due"
}

expect_why() {
  [[ "$why" == *"$1"* ]] || fail "the reason given is '$why', which does not say '$1'"
}

# The preload library that takes the page Wine needs, built for this host.
build_preload() {
  local compiler
  for compiler in cc gcc clang clang-16 clang-14; do
    command -v "$compiler" >/dev/null && break
    compiler=
  done
  if [ -z "$compiler" ]; then
    fail "no C compiler for the build host to build the preload library with"
    return 1
  fi
  "$compiler" -shared -fPIC -O2 -o "$work/clash.so" "$(dirname "$0")/clash_preload.c" || {
    fail "the preload library did not build"
    return 1
  }
}

# The processes of this suite's prefix that run Wine's loader or server,
# one "pid exe" a line; with a tag, only those that carry it.
wine_processes() {
  local tag=${1:-} entry pid exe
  for entry in /proc/[0-9]*; do
    pid=${entry#/proc/}
    exe=$(readlink "$entry/exe" 2>/dev/null) || continue
    case "$exe" in
      /usr/lib/wine/wine64 | /usr/lib/wine/wineserver64) ;;
      *) continue ;;
    esac
    tr '\0' '\n' <"$entry/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" || continue
    if [ -n "$tag" ]; then
      tr '\0' '\n' <"$entry/environ" 2>/dev/null | grep -qx "KESTRIN_PROBE_TAG=$tag" || continue
    fi
    echo "$pid $exe"
  done
}

case "$case_name" in
  passes)
    run_probe Passes
    expect 0 passed 1
    ;;
  ended-from-outside)
    # test_process.exe ends the probe while it sleeps, mid-test.
    run_probe EndedFromOutside
    expect fails abnormal 1
    expect_why "during GoogleTest's run"
    last=$(tail -n 1 "$work/out")
    [[ "$last" == "[ RUN      ] EmulatorProbe.EndedFromOutside"* ]] ||
      fail "the output does not stop at the test's start: '$last'"
    echo "Wine's exit code of the program ended from outside: $wine_code"
    ;;
  ends-with-zero)
    run_probe EndsWithZeroMidTest
    expect fails abnormal 1
    expect_why "during GoogleTest's run"
    [ "$wine_code" = 0 ] || fail "the program's own exit code was $wine_code, not 0"
    ;;
  no-summary)
    run_probe EndsWithoutTheSummary
    expect fails abnormal 1
    expect_why "without GoogleTest's closing summary"
    ;;
  crash-once)
    # The probe crashes before its first output on its first start only: a
    # second start would pass, and must not be made.
    marker="$work/crash-once"
    run_probe Passes "KESTRIN_PROBE_CRASH_ONCE=$(windows_path "$marker")"
    expect fails abnormal 1
    expect_why "before GoogleTest's run began"
    [ "$(stat -c %s "$marker" 2>/dev/null)" = 1 ] || fail "the probe was started more than once"
    [ ! -s "$work/out" ] || fail "the probe printed before its crash"
    run_probe Passes "KESTRIN_PROBE_CRASH_ONCE=$(windows_path "$marker")"
    expect 0 passed 2
    ;;
  other-once)
    # Any other program is started once, whatever it does.
    counter="$work/silent.count"
    "$emulator" "$helper" silent "$(windows_path "$counter")" >"$work/out" 2>"$work/err"
    code=$?
    read_log
    [ "$code" = 1 ] || fail "the emulator ended with $code where 1 was due"
    [ "$verdict" = exit-code ] || fail "verdict '$verdict' where 'exit-code' was due"
    [ "$(stat -c %s "$counter" 2>/dev/null)" = 1 ] || fail "the program was not started exactly once"
    ;;
  clash-in-program)
    build_preload || exit 1
    run_probe Passes "LD_PRELOAD=$work/clash.so"
    expect fails abnormal 1
    expect_why "could not map the shared user data"
    grep -q "failed to map the shared user data" "$work/err" || fail "Wine's own line is missing"
    ;;
  clash-in-child)
    # Only the child that the test starts meets the clash.
    build_preload || exit 1
    run_probe StartsAChild "LD_PRELOAD=$work/clash.so" KESTRIN_CLASH_ONLY=test_process.exe
    expect fails failed 1
    expect_why "a process that it started could not map the shared user data"
    grep -q "^\[  FAILED  \] EmulatorProbe.StartsAChild" "$work/out" || fail "the test did not fail"
    echo "what the test saw: $(grep -o 'CreateProcessW failed with [0-9]*' "$work/out")"
    ;;
  no-aslr)
    if [ "${KESTRIN_NO_ASLR:-}" = refused ]; then
      echo "skipped: this machine refuses to turn address randomisation off (see the set-up's line)"
      exit 77
    fi
    [ -n "${WINEPREFIX:-}" ] || {
      echo "FAIL: no WINEPREFIX: run under scripts/test.sh, or source scripts/wine_env.sh"
      exit 1
    }
    tag=${work##*/}
    ready="$work/ready"
    env KESTRIN_PROBE_TAG="$tag" KESTRIN_PROBE_READY="$(windows_path "$ready")" \
      "$emulator" "$probe" --gtest_filter=EmulatorProbe.KeepsAChildUntilItEnds \
      >"$work/out" 2>"$work/err" &
    runner=$!
    for _ in $(seq 600); do
      [ -e "$ready" ] && break
      kill -0 "$runner" 2>/dev/null || break
      sleep 0.1
    done
    [ -e "$ready" ] || fail "the probe did not start its child"
    tagged=$(wine_processes "$tag")
    [ "$(echo "$tagged" | grep -c .)" = 2 ] || fail "the probe and its child were not found: '$tagged'"
    servers=0 checked=0 heaps=
    while read -r pid exe; do
      [ -n "$pid" ] || continue
      read -r personality <"/proc/$pid/personality" 2>/dev/null || continue
      name=$(cat "/proc/$pid/comm" 2>/dev/null)
      checked=$((checked + 1))
      if (((0x$personality & 0x0040000) == 0)); then
        fail "$name ($pid) runs with address randomisation (personality $personality)"
      fi
      if [ "$exe" = /usr/lib/wine/wineserver64 ]; then
        servers=$((servers + 1))
        continue
      fi
      heap=$(awk '/\[heap\]/ { split($1, range, "-"); print range[1]; exit }' "/proc/$pid/maps" 2>/dev/null)
      # Right after the loader's image, 47 MB below the page at 0x7ffe0000.
      if [ -n "$heap" ] && ((0x$heap >= 0x7d100000)); then
        fail "the heap of $name ($pid) starts at 0x$heap"
      fi
      [ -n "$heap" ] && heaps="$heaps 0x$heap"
    done < <(wine_processes)
    [ "$servers" = 1 ] || fail "$servers wineservers of $WINEPREFIX found, where 1 was due"
    echo "$checked Wine processes of the prefix checked; their heaps start at:" \
      "$(echo $heaps | tr ' ' '\n' | sort | uniq -c | tr -s ' ' | tr '\n' ';')"
    # Ends the child, which ends the probe's test; without one, ends what
    # the check started.
    child=$(echo "$tagged" | while read -r pid _; do
      tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q 'test_process.exe' && echo "$pid"
    done)
    if [ -z "$child" ]; then
      child=$(echo "$tagged" | cut -d' ' -f1)
      kill "$runner" 2>/dev/null
    fi
    for pid in $child; do kill -KILL "$pid"; done
    wait "$runner"
    code=$?
    read_log
    expect 0 passed 1
    ;;
  *)
    fail "no case $case_name"
    ;;
esac

if [ "$failures" != 0 ]; then
  sed 's/^/  out: /' "$work/out" 2>/dev/null
  sed 's/^/  err: /' "$work/err" 2>/dev/null
  exit 1
fi
echo "emulator check $case_name: passed"
