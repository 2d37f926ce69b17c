#!/bin/bash
# CMake's emulator for the test programs: runs one Windows program with
# wine64, as the suite's Wine user when scripts/wine_env.sh named one (the
# tests then meet real permission faults), else as the caller. Every program
# is started once, and each start leaves two lines in the emulator's log
# ($KESTRIN_EMULATOR_DIR/starts.log): one when it starts, one saying how it
# ended. scripts/test.sh sums them up after the run.
#
# A GoogleTest program (one given a --gtest_ switch) passes only when
# GoogleTest ended its run itself: its premature-exit file, made here
# before the start, has been removed (GoogleTest writes it when its run
# begins and removes it when the run ends), and a run of tests printed
# GoogleTest's closing summary. Otherwise it fails, whatever its exit code:
# under Wine a program that another Windows process ends while it sleeps
# ends with Unix status 0. A program that ends with a code other than 0
# gets a line naming the code (the shell sees the low 8 bits: 53 is a DLL
# that could not be loaded, 128 and more a Unix signal).
#
# Debian's Wine 8 has no preloader, so Wine maps the shared user data at
# 0x7ffe0000 only after glibc has placed the heap, which address
# randomisation puts over that page about once in 7,900 starts: Wine then
# prints "failed to map the shared user data" on its virtual err channel
# and exits with 1 before any Windows code runs. The test command runs
# without randomisation (scripts/no_aslr.sh); a caller that has it on gets
# it turned off here for the program and all it starts. The channel stays
# on, so that such a start says so; it is never started again.
set -u
program=$1
emulator_dir=${KESTRIN_EMULATOR_DIR:-$(dirname "${WINEPREFIX:-$HOME/.wine}")/emulator}
wine_debug=-all,err+virtual
clash_line="failed to map the shared user data"
as_test_user=false
if [ -n "${KESTRIN_TEST_USER:-}" ] && [ "$(id -u)" = 0 ]; then
  as_test_user=true
fi
no_aslr=()
read -r personality </proc/self/personality
if (((0x$personality & 0x0040000) == 0)) && setarch "$(uname -m)" -R true 2>/dev/null; then
  no_aslr=(setarch "$(uname -m)" -R)
fi

run_program() {
  if [ "$as_test_user" = true ]; then
    "${no_aslr[@]}" runuser -u "$KESTRIN_TEST_USER" -- \
      env HOME="$(getent passwd "$KESTRIN_TEST_USER" | cut -d: -f6)" \
      USER="${USER:-kestrin}" LOGNAME="${LOGNAME:-kestrin}" WINEDEBUG="$wine_debug" \
      /usr/lib/wine/wine64 "$@"
  else
    "${no_aslr[@]}" env WINEDEBUG="$wine_debug" /usr/lib/wine/wine64 "$@"
  fi
}

# Appends one line to the log, under its lock: fields separated by tabs.
log_line() {
  mkdir -p "$emulator_dir"
  {
    flock 9
    local IFS=$'\t'
    printf '%s\n' "$*" >&9
  } 9>>"$emulator_dir/starts.log"
}

gtest=false list_only=false test_name=-
for argument in "$@"; do
  case "$argument" in
    --gtest_list_tests) gtest=true list_only=true test_name="(test list)" ;;
    --gtest_filter=*) gtest=true test_name=${argument#--gtest_filter=} ;;
    --gtest_*) gtest=true ;;
  esac
done
start_id="$$.${EPOCHREALTIME/./}"
kind=other
[ "$gtest" = true ] && kind=gtest
log_line start "$start_id" "$kind" "${program##*/}" "$test_name"

# Any other program (the updater that a release check crashes, say) is
# judged by its check; only its exit code is recorded.
if [ "$gtest" = false ]; then
  run_program "$@"
  code=$?
  if [ "$code" = 0 ]; then
    log_line end "$start_id" passed 0 "${program##*/}" "$test_name" -
  else
    echo "wine_run: ${program##*/} ended with exit code $code" >&2
    log_line end "$start_id" exit-code "$code" "${program##*/}" "$test_name" -
  fi
  exit "$code"
fi

# The run's folder belongs to the Wine user, who must be able to rewrite and
# remove the premature-exit file in it.
mkdir -p "$emulator_dir/runs"
run=$(mktemp -d "$emulator_dir/runs/run.XXXXXX")
trap 'rm -rf "$run"' EXIT
premature="$run/premature-exit"
: >"$premature"
if [ "$as_test_user" = true ]; then
  chown "$KESTRIN_TEST_USER:" "$run" "$premature"
fi
export TEST_PREMATURE_EXIT_FILE="Z:${premature//\//\\}"

# Both outputs reach ctest as they come and are kept for the verdict.
{
  {
    run_program "$@" 2>&1 1>&3 3>&-
    echo $? >"$run/code"
  } | tee "$run/stderr" >&2
} 3>&1 | tee "$run/stdout"
code=$(cat "$run/code")

why=-
ended_normally=true
if [ -e "$premature" ]; then
  ended_normally=false
  if grep -q "$clash_line" "$run/stderr" && [ ! -s "$run/stdout" ]; then
    why="Wine could not map the shared user data at 0x7ffe0000: the program never ran"
  elif [ -s "$premature" ]; then
    why="ended during GoogleTest's run (its premature-exit file was left)"
  else
    why="ended before GoogleTest's run began"
  fi
elif [ "$list_only" = false ] &&
     ! grep -qE '\[==========\] [0-9]+ tests? from [0-9]+ test suites? ran\.' "$run/stdout"; then
  ended_normally=false
  why="ended without GoogleTest's closing summary"
elif grep -q "$clash_line" "$run/stderr"; then
  why="a process that it started could not map the shared user data at 0x7ffe0000"
fi

if [ "$ended_normally" = false ]; then
  echo "wine_run: ${program##*/} $why, with exit code $code: it fails" >&2
  log_line end "$start_id" abnormal "$code" "${program##*/}" "$test_name" "$why"
  [ "$code" = 0 ] && exit 1
  exit "$code"
fi
if [ "$code" = 0 ]; then
  log_line end "$start_id" passed 0 "${program##*/}" "$test_name" "$why"
else
  echo "wine_run: ${program##*/} ended with exit code $code" >&2
  log_line end "$start_id" failed "$code" "${program##*/}" "$test_name" "$why"
fi
exit "$code"
