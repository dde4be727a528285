#!/usr/bin/env bash
# Trace to report: `kel-db report DIR` straight from the trace sets beside the database route
# (`kel-db load`, then `kel-db report` on the database) and beside `kel -R` alone (the replay
# the streaming report runs twice), in one run on the same traces: wall time and peak RSS of each
# form (terminal text, JSON, page), and whether both routes wrote the same bytes. The traces:
# `kelwrite --synthetic N --live 3000` at each N given, a steady state whose live allocations do
# not grow with N, so the streaming report's peak RSS must stay flat.
#   bash bench/stream_report.sh [records ...]   (default 1000000 5000000)
# Environment: KEL_BENCH_DIR (scratch, /tmp/kel-stream-bench).
set -euo pipefail
cd "$(dirname "$0")/.."
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000000 5000000)
work=${KEL_BENCH_DIR:-/tmp/kel-stream-bench}
build=build-release

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEL_TESTS=OFF >/dev/null
cmake --build "$build" --target kel kelwrite kel-db >/dev/null
kel=$(pwd)/$build/driver/kel
kelwrite=$(pwd)/$build/tools/kelwrite/kelwrite
keldb=$(pwd)/$build/db/kel-db

rm -rf "$work" && mkdir -p "$work" && chmod 755 "$work"
# "seconds peak-KiB" of a command, its output to $out.
measure() {
  local out=$1
  shift
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >"$out" 2>/dev/null || true
  cat "$work/time"
}

printf '%-10s %-28s %9s %11s\n' records step seconds "peak KiB"
for n in "${sizes[@]}"; do
  run=s$n
  KEL_TRACE="1,$work,,,$run" "$kelwrite" --synthetic "$n" --seed 2 --live 3000 >/dev/null 2>&1
  mkdir -p "$work/db" "$work/replay"
  cp -r "$work/$run" "$work/db/$run"
  cp -r "$work/$run" "$work/replay/$run"
  row() { printf '%-10s %-28s %9s %11s\n' "$n" "$1" $2; }
  row "kel -R (CSV, one replay)" "$(cd "$work/replay" && measure /dev/null "$kel" -R "$run")"
  row "stream: text" "$(measure "$work/stream.txt" "$keldb" report "$work/$run")"
  row "stream: json" "$(measure "$work/stream.json" "$keldb" report "$work/$run" --json)"
  row "stream: page" "$(measure /dev/null "$keldb" report "$work/$run" --html "$work/stream.html")"
  row "db: load" "$(measure /dev/null "$keldb" load "$work/db/$run")"
  row "db: text" "$(measure "$work/db.txt" "$keldb" report "$work/db/$run")"
  row "db: json" "$(measure "$work/db.json" "$keldb" report "$work/db/$run" --json)"
  row "db: page" "$(measure /dev/null "$keldb" report "$work/db/$run" --html "$work/db.html")"
  for f in txt json html; do
    cmp -s "$work/stream.$f" "$work/db.$f" || echo "$n: the $f reports differ"
  done
  rm -rf "$work/$run" "$work/db/$run" "$work/replay/$run"
done
