#!/usr/bin/env bash
# The main job: builds kel, the demo and kel-db, runs the demo (an SQLite workload whose memory
# comes from the allocator) with binary tracing on, replays its run directory with kel, loads
# it into the reporting database, prints the report and writes it as an HTML page. The load
# stores the report's summaries, so both forms of the report read those, not every row.
#   bash tools/run.sh [orders]     (default 2000 orders per session)
set -uo pipefail
cd "$(dirname "$0")/.."
orders=${1:-2000}
out=$(pwd)/out
run=$out/demo
mkdir -p "$out"
log=$out/run.log
: >"$log"
# On a terminal (unless KEL_PROGRESS=0) a running step shows where it is: the tools draw their
# progress lines on descriptor 3, which each step points at the terminal, while their messages
# go to the log as before.
tty=0
[ -t 1 ] && [ "${KEL_PROGRESS:-}" != 0 ] && tty=1
[ "$tty" = 1 ] && export KEL_PROGRESS_FD=3

# One status line per step; when a step fails, everything it printed (compiler errors in full).
# On a terminal a progress line may have taken the step's line over: "\r" writes it again.
step() {
  local what=$1
  shift
  printf '%-52s' "$what ..."
  local start=$SECONDS
  if "$@" 3>&1 >"$out/step.log" 2>&1; then
    [ "$tty" = 1 ] && printf '\r\033[K%-52s' "$what ..."
    printf ' done (%ds)\n' $((SECONDS - start))
    cat "$out/step.log" >>"$log"
  else
    local rc=$?
    [ "$tty" = 1 ] && printf '\r\033[K%-52s' "$what ..."
    printf ' FAILED\n\n'
    cat "$out/step.log"
    cat "$out/step.log" >>"$log"
    printf '\n%s failed (exit status %d); the whole output is in %s\n' "$what" "$rc" "$log"
    exit 1
  fi
}

build() {
  # Ninja's progress on one line when this is a terminal (descriptor 3), the full output in the log.
  if [ "$tty" = 1 ]; then
    cmake --build build -j "$(nproc)" --target kel kel-demo kel-db 2>&1 | tee -a "$out/build.log" |
      while IFS= read -r line; do
        case "$line" in \[*/*\]*) printf '\r  %-70.70s\033[K' "$line" >&3 ;; esac
      done
    local rc=${PIPESTATUS[0]}
    printf '\r\033[K' >&3
    [ "$rc" -eq 0 ] || { cat "$out/build.log"; return "$rc"; }
  else
    cmake --build build -j "$(nproc)" --target kel kel-demo kel-db
  fi
}

: >"$out/build.log"
step "Configuring (cmake, build/)" cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
step "Building kel, kel-demo and kel-db" build
rm -rf "$run"
step "Running the demo traced ($orders orders per session)" \
  env KEL_TRACE="1,$out,,,demo" ./build/tools/kel-demo/kel-demo --orders "$orders"
step "Replaying the run with kel -R" \
  sh -c './build/driver/kel -T "kel-demo, $1 orders" -R "$2" >"$3" 2>&1' _ "$orders" "$run" "$out/demo.kel.log"
step "Checking the import script against the CSV files" tools/kel-check "$run"
step "Loading the run into $run/kel.db straight from its trace sets" \
  ./build/db/kel-db load "$run" -T "kel-demo, $orders orders"
step "Writing the report and its page" \
  sh -c './build/db/kel-db report "$1" --html "$2" && ./build/db/kel-db report "$1" >"$3"' _ "$run" "$out/demo.html" "$out/demo.report.txt"

echo
cat "$out/demo.report.txt"
cat <<EOF

------------------------------------------------------------------------------
The report page:   $out/demo.html   (one file; open it in a browser)
The database:      $run/kel.db   (SQLite; tables and views: kel-db schema --views)
CSV files:         $run/kel.demo.*.csv and the import script $run/kel.demo.sql
                   (columns explained in docs/columns.md); kel's own output: $out/demo.kel.log

Try next:
  ./build/db/kel-db sql $run "SELECT source, allocations, size FROM leaks_by_location ORDER BY size DESC"
  ./build/db/kel-db sql $run "SELECT text, operations, size FROM sql_statements ORDER BY size DESC LIMIT 5"
  ./build/db/kel-db report $run --json --top 5
  ./build/db/kel-db report --help        (what memory id, colour and session mean)
EOF
