#!/usr/bin/env bash
# The Windows stage: builds kel for Windows (tools/build-windows.sh), runs the portable tests
# under wine in one wine prefix made for this run, and checks that traces written on either
# system give the same CSV files when replayed on the other.
# Usage: bash tools/test-windows.sh [BUILD_DIR] (default build-windows/); the Linux build it
# compares with is KEL_LINUX_BUILD (default build/), built here when its programs are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
build=$(realpath -m "${1:-build-windows}")
linux=$(realpath -m "${KEL_LINUX_BUILD:-build}")
started=$(date +%s)

# The test programs that run under wine, the longest first: one runs on each core.
tests=(db_tests alloc_recorder_test model_process_tests model_memory_tests alloc_mal_test
       replay_tests tools_kelwrite_test driver_tests model_query_tests alloc_diff_test
       output_tests golden_tests tracefmt_tests alloc_roundtrip_test platform_tests)
KEL_WIN_TARGETS="kel kelwrite kel-db ${tests[*]}" bash tools/build-windows.sh "$build"

if [ ! -x "$linux/driver/kel" ] || [ ! -x "$linux/tools/kelwrite/kelwrite" ]; then
  cmake -S . -B "$linux" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  nice -n 10 cmake --build "$linux" -j "$(nproc)" --target kel kelwrite
fi

scratch=$(mktemp -d)
export WINEPREFIX=$scratch/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT
echo "test-windows: making the wine prefix"
wineboot -i >/dev/null 2>&1
export TZ=UTC

# Cases that cannot run on Windows by nature, one "Suite.Case  # reason" a line.
filter=$(sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' "$src/tools/windows-linux-only.txt" |
         paste -sd: -)

logs=$build/wine-logs
rm -rf "$logs"
mkdir -p "$logs"
failed=0
passed_total=0
run_total=0
# One test program in its own directory on the Z: drive, as ctest would start it; its log and
# exit status are left in $logs.
run_one() {
  local t=$1 exe
  exe=$(find "$build/tests" -name "$t.exe" -print -quit)
  if [ -z "$exe" ]; then
    echo "$t was not built" >"$logs/$t.log"
    echo 1 >"$logs/$t.status"
    return
  fi
  local rc=0
  (cd "$(dirname "$exe")" && wine "$exe" ${filter:+--gtest_filter=-$filter} --gtest_brief=1 \
     >"$logs/$t.log" 2>&1) || rc=$?
  echo "$rc" >"$logs/$t.status"
}
# Wine runs one program on each core about as fast as one alone.
slots=${KEL_WIN_JOBS:-$(nproc)}
for t in "${tests[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$slots" ]; do wait -n || true; done
  run_one "$t" &
done
wait
for t in "${tests[@]}"; do
  log=$logs/$t.log
  if [ "$(cat "$logs/$t.status" 2>/dev/null)" = 0 ]; then status=ok; else status=FAILED; failed=1; fi
  passed=$(tr -d '\r' <"$log" | sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' | tail -n 1)
  fails=$(tr -d '\r' <"$log" | grep -c '^\[  FAILED  \] .* ms)$' || true)
  passed=${passed:-0}
  fails=${fails:-0}
  passed_total=$((passed_total + passed))
  run_total=$((run_total + passed + fails))
  printf 'test-windows: %-22s %s (%d passed, %d failed)\n' "$t" "$status" "$passed" "$fails"
  [ "$status" = ok ] || tr -d '\r' <"$log" | grep -E '^\[  FAILED  \] .* ms\)$|was not built' |
    head -n 30 || true
done

# Cross-check: a trace written on one system and replayed on both gives the same CSV files.
crosscheck() {
  local name=$1 writer=$2
  local dir=$scratch/cross-$name
  mkdir -p "$dir"
  (cd "$dir" && KEL_TRACE="b,.,,,$name" KEL_NOPID=1 $writer --synthetic 300 --seed 5 >/dev/null)
  mkdir -p "$dir/linux" "$dir/windows"
  cp -r "$dir/$name" "$dir/linux/"
  cp -r "$dir/$name" "$dir/windows/"
  (cd "$dir/linux" && "$linux/driver/kel" -R "$name" >"$dir/linux.out" 2>&1) || true
  (cd "$dir/windows" && wine "$build/driver/kel.exe" -R "$name" >"$dir/windows.out" 2>&1) || true
  # The import script differs in its line ends only.
  [ -f "$dir/windows/$name/kel.$name.sql" ] && sed -i 's/\r$//' "$dir/windows/$name/kel.$name.sql"
  if ! ls "$dir/linux/$name"/kel."$name".*.csv >/dev/null 2>&1; then
    echo "test-windows: cross-check $name: no CSV files"
    cat "$dir/linux.out" "$dir/windows.out" | head -n 10
    failed=1
    return
  fi
  if diff -r "$dir/linux" "$dir/windows" >"$dir/diff"; then
    echo "test-windows: cross-check $name: the same CSV files"
  else
    echo "test-windows: cross-check $name: the CSV files differ"
    head -n 20 "$dir/diff"
    failed=1
  fi
}
crosscheck fromwin "wine $build/tools/kelwrite/kelwrite.exe"
crosscheck fromlinux "$linux/tools/kelwrite/kelwrite"

echo "test-windows: $passed_total of $run_total tests passed under wine in $(( $(date +%s) - started )) s"
exit $failed
