#!/bin/bash
# Checks the test emulator's one retry: a GoogleTest program (one given a
# --gtest_ switch) that ends with a code other than 0 without a byte of
# output is started once more; one that wrote a line, or any other program,
# is started once. Arguments: the emulator, test_process.exe, a folder of
# the build tree (which the Wine user can reach).
set -u
emulator=$1 probe=$2 base=$3
work=$(mktemp -d "$base/emulator-check.XXXXXX")
chmod 0777 "$work"
trap 'rm -rf "$work"' EXIT
failures=0

# Runs the probe in |mode| with the extra arguments, then compares the exit
# code and the number of starts that the probe counted.
check() {
  local name=$1 mode=$2 starts=$3 extra=$4
  local counter="$work/$name.count"
  "$emulator" "$probe" "$mode" "Z:${counter//\//\\}" $extra >"$work/$name.out" 2>"$work/$name.err"
  local code=$?
  local counted
  counted=$(stat -c %s "$counter" 2>/dev/null || echo 0)
  if [ "$code" != 1 ] || [ "$counted" != "$starts" ]; then
    echo "FAIL: $name: exit code $code and $counted starts, where 1 and $starts were due"
    sed 's/^/  /' "$work/$name.err"
    failures=$((failures + 1))
  fi
}

check silent-test silent 2 --gtest_filter=Any.Test
check loud-test loud 1 --gtest_filter=Any.Test
check silent-program silent 1 ""
if ! grep -q "wrote no output before it ended: started once more" "$work/silent-test.err"; then
  echo "FAIL: the second start of silent-test was not announced"
  failures=$((failures + 1))
fi
[ "$failures" = 0 ] && echo "emulator: every check passed"
exit "$failures"
