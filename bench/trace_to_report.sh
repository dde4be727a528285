#!/usr/bin/env bash
# Trace to report on programs that make about 10 M allocations, kel beside heaptrack, in one run:
# each program is traced once by kel-run and once by heaptrack, then, round after round (the
# tools alternate, so that the noise of a shared machine falls on both alike), `kel-db report DIR`
# on the trace sets (terminal text, --json, --html, and all three one after the other) against
# `heaptrack_print` on heaptrack's trace (its lists of calls, peak and temporary allocations and
# its leaks). Then `kel-db load` once and each form of `kel-db report` on the loaded database.
# Wall seconds (best and worst of the rounds), CPU seconds (user and system, best of the rounds:
# what other load on the machine changes least) and peak RSS (of the round best in wall time);
# the reports of the trace sets and of the database must be the same bytes.
# The programs: bench/churn.c with KEL_BENCH_ALLOCS pairs ("churn"), and the sqlite3 shell
# running bench/workload.sql with its tables scaled to make about as many allocations ("sqlite").
#   bash bench/trace_to_report.sh [rounds]   (default 3)
# Environment: KEL_BENCH_DIR (scratch, /tmp/kel-trace-report), KEL_BENCH_ALLOCS (10000000),
# KEL_BENCH_PROGRAMS ("churn sqlite"), KEL_BENCH_LOAD (1; 0 skips the load and the database's
# report), KEL_BENCH_BEFORE (a kel-db binary of an earlier build: its rows, marked "-b", come in
# the same rounds on the same traces).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
rounds=${1:-3}
work=${KEL_BENCH_DIR:-/tmp/kel-trace-report}
allocs=${KEL_BENCH_ALLOCS:-10000000}
programs=${KEL_BENCH_PROGRAMS:-churn sqlite}
before=${KEL_BENCH_BEFORE:-}
build=build-release
command -v heaptrack >/dev/null && command -v heaptrack_print >/dev/null ||
  { echo "heaptrack is not installed (bash tools/setup.sh installs it)" >&2; exit 1; }
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEL_TESTS=OFF >/dev/null
cmake --build "$build" --target kel-db kel-run kel_preload >/dev/null
kel_run=$root/$build/tools/kel-run/kel-run
keldb=$root/$build/db/kel-db

rm -rf "$work" && mkdir -p "$work"
cc -O2 -o "$work/churn" bench/churn.c
# The workload makes about 1.5 M allocations with 200000 orders and 20000 customers.
scale=$(((allocs + 1400000) / 1500000))
sed -e "s/200000/$((200000 * scale))/g" -e "s/\b20000\b/$((20000 * scale))/g" bench/workload.sql >"$work/workload.sql"

# "wall-seconds cpu-seconds peak-KiB" of a command, its standard output to $out.
measure() {
  local out=$1
  shift
  /usr/bin/time -f "%e %U %S %M" -o "$work/time" "$@" >"$out" 2>/dev/null </dev/null || echo "failed: $*" >&2
  awk '{printf "%s %.2f %s\n", $1, $2 + $3, $4}' "$work/time"
}

declare -A best worst cpu rss
order=()
# Runs a named step once and keeps its best and worst wall time, and the peak RSS of its best.
step() {
  local name=$1 out=$2
  shift 2
  local w c m
  read -r w c m < <(measure "$out" "$@")
  if [ -z "${best[$name]+x}" ]; then
    order+=("$name")
    best[$name]=$w worst[$name]=$w cpu[$name]=$c rss[$name]=$m
  else
    if awk -v a="$w" -v b="${best[$name]}" 'BEGIN{exit !(a < b)}'; then best[$name]=$w rss[$name]=$m; fi
    if awk -v a="$w" -v b="${worst[$name]}" 'BEGIN{exit !(a > b)}'; then worst[$name]=$w; fi
    if awk -v a="$c" -v b="${cpu[$name]}" 'BEGIN{exit !(a < b)}'; then cpu[$name]=$c; fi
  fi
}

for name in $programs; do
  case $name in
    churn) program=("$work/churn" "$allocs" 1000) ;;
    sqlite) program=(sqlite3 :memory: -init /dev/null -cmd ".read $work/workload.sql") ;;
    *) echo "unknown program $name" >&2; exit 2 ;;
  esac
  best=() worst=() cpu=() rss=() order=()
  trace=$work/kel/$name
  step "trace: untraced" /dev/null "${program[@]}"
  step "trace: kel-run" /dev/null "$kel_run" --dir "$work/kel" --run "$name" "${program[@]}"
  step "trace: heaptrack" /dev/null heaptrack -o "$work/ht.$name" "${program[@]}"
  ht=$(ls "$work/ht.$name".*)
  for r in $(seq "$rounds"); do
    step "heaptrack_print" "$work/ht.txt" heaptrack_print -l 1 -f "$ht"
    for b in "" ${before:+-b}; do
      db=$keldb
      [ -z "$b" ] || db=$before
      step "stream: text$b" "$work/stream$b.txt" "$db" report "$trace"
      step "stream: json$b" "$work/stream$b.json" "$db" report "$trace" --json
      step "stream: page$b" /dev/null "$db" report "$trace" --html "$work/stream$b.html"
      step "stream: all three$b" /dev/null sh -c "'$db' report '$trace' >/dev/null &&
        '$db' report '$trace' --json >/dev/null && '$db' report '$trace' --html '$work/all.html'"
    done
  done
  for f in txt json html; do
    [ -z "$before" ] || cmp -s "$work/stream.$f" "$work/stream-b.$f" || echo "$name: the $f reports of this build and the earlier one differ"
  done
  if [ "${KEL_BENCH_LOAD:-1}" != 0 ]; then
    mkdir -p "$work/db"
    cp -r "$trace" "$work/db/$name"
    step "db: load" /dev/null "$keldb" load "$work/db/$name"
    for r in $(seq "$rounds"); do
      step "db: text" "$work/db.txt" "$keldb" report "$work/db/$name"
      step "db: json" "$work/db.json" "$keldb" report "$work/db/$name" --json
      step "db: page" /dev/null "$keldb" report "$work/db/$name" --html "$work/db.html"
    done
    for f in txt json html; do
      cmp -s "$work/stream.$f" "$work/db.$f" || echo "$name: the $f reports from the trace sets and from the database differ"
    done
    rm -rf "$work/db"
  fi
  # The allocations each tracer saw (kel: allocations and reallocations; heaptrack: its calls).
  kel_allocs=$(python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["runs"][0]; print(r["allocations"] + r["reallocs"])' "$work/stream.json")
  ht_allocs=$(awk '/^calls to allocation functions:/ {print $5}' "$work/ht.txt")
  echo "$name: $kel_allocs allocations traced by kel-run ($(du -sh "$trace" | cut -f1) of trace), $ht_allocs by heaptrack ($(du -h "$ht" | cut -f1)); $rounds rounds"
  printf '  %-22s %9s %9s %9s %11s\n' step "wall best" worst "cpu best" "peak KiB"
  for s in "${order[@]}"; do
    printf '  %-22s %9s %9s %9s %11s\n' "$s" "${best[$s]}" "${worst[$s]}" "${cpu[$s]}" "${rss[$s]}"
  done
  rm -rf "$trace" "$ht"
done
