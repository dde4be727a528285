#!/usr/bin/env bash
# Measures `kel-db report` on a loaded run: each form (terminal text, JSON, HTML page) from the
# summaries the load stores and from the views over every row (--views), beside the kel-db of an
# earlier commit, which has only the views, on the same database; and the load itself, whose
# end now computes the summaries. Wall time and peak RSS. The input: `kelwrite --synthetic N`.
# Every form must print the same from the summaries as from the views.
#   bash bench/db_report.sh [synthetic records]   (default 1000000)
# Environment: KEL_BENCH_DIR (scratch, /tmp/kel-db-report-bench), KEL_BENCH_BEFORE (commit,
# dfd288d; empty to skip).
set -euo pipefail
cd "$(dirname "$0")/.."
records=${1:-1000000}
work=${KEL_BENCH_DIR:-/tmp/kel-db-report-bench}
before_rev=${KEL_BENCH_BEFORE-dfd288d}
build=build-release

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEL_TESTS=OFF >/dev/null
cmake --build "$build" --target kelwrite kel-db >/dev/null
after=$(pwd)/$build/db/kel-db
before=
if [ -n "$before_rev" ]; then
  src=build-before-report/src
  if [ ! -f build-before-report/rev ] || [ "$(cat build-before-report/rev)" != "$before_rev" ]; then
    rm -rf build-before-report && mkdir -p "$src"
    git archive "$before_rev" | tar -x -C "$src"
    echo "$before_rev" >build-before-report/rev
  fi
  cmake -S "$src" -B build-before-report/build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEL_TESTS=OFF >/dev/null
  cmake --build build-before-report/build --target kel-db >/dev/null
  before=$(pwd)/build-before-report/build/db/kel-db
fi

rm -rf "$work" && mkdir -p "$work"
KEL_TRACE="1,$work,262144,,synthetic" "$build/tools/kelwrite/kelwrite" --synthetic "$records" --seed 1 >/dev/null
timed() {  # label command...
  /usr/bin/time -o "$work/time" -f "%e s  %M KiB" "${@:2}" >"$work/out" 2>/dev/null
  printf '%-34s %s\n' "$1" "$(cat "$work/time")"
}
if [ -n "$before" ]; then timed "load (before, no summaries)" "$before" load "$work/synthetic" --db "$work/before.db"; fi
timed "load (after, with summaries)" "$after" load "$work/synthetic" --db "$work/after.db"
echo "memory rows: $(sqlite3 "$work/after.db" 'SELECT count(*) FROM memory')"
for form in text json html; do
  case $form in text) args=() ;; json) args=(--json) ;; html) args=(--html "$work/page.html") ;; esac
  timed "$form: summaries" "$after" report "$work/after.db" "${args[@]}"
  cp "$work/out" "$work/summaries.$form"; [ "$form" = html ] && cp "$work/page.html" "$work/summaries.$form"
  timed "$form: views" "$after" report "$work/after.db" --views "${args[@]}"
  cp "$work/out" "$work/views.$form"; [ "$form" = html ] && cp "$work/page.html" "$work/views.$form"
  cmp -s "$work/summaries.$form" "$work/views.$form" || { echo "$form differs between summaries and views"; exit 1; }
  if [ -n "$before" ]; then timed "$form: before (views)" "$before" report "$work/after.db" "${args[@]}"; fi
done
