#!/usr/bin/env bash
# The main job: builds kel, the demo and kel-db, runs the demo (an SQLite workload whose memory
# comes from the allocator) with binary tracing on, replays its run directory with kel, loads
# it into the reporting database, prints the report and writes it as an HTML page.
#   bash tools/run.sh [orders]     (default 2000 orders per session)
set -uo pipefail
cd "$(dirname "$0")/.."
orders=${1:-2000}
out=$(pwd)/out
run=$out/demo
mkdir -p "$out"
log=$out/run.log
: >"$log"
tty=0
[ -t 1 ] && tty=1

# One status line per step; when a step fails, everything it printed (compiler errors in full).
step() {
  local what=$1
  shift
  printf '%-52s' "$what ..."
  local start=$SECONDS
  if "$@" >"$out/step.log" 2>&1; then
    printf ' done (%ds)\n' $((SECONDS - start))
    cat "$out/step.log" >>"$log"
  else
    local rc=$?
    printf ' FAILED\n\n'
    cat "$out/step.log"
    cat "$out/step.log" >>"$log"
    printf '\n%s failed (exit status %d); the whole output is in %s\n' "$what" "$rc" "$log"
    exit 1
  fi
}

build() {
  # Ninja's progress on one line when this is a terminal, the full output in the log.
  if [ "$tty" = 1 ]; then
    cmake --build build -j "$(nproc)" --target kel kel-demo kel-db 2>&1 | tee -a "$out/build.log" |
      while IFS= read -r line; do
        case "$line" in \[*/*\]*) printf '\r  %-70.70s' "$line" >/dev/tty ;; esac
      done
    local rc=${PIPESTATUS[0]}
    printf '\r%-74s\r' '' >/dev/tty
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
step "Loading the run into $run/kel.db" ./build/db/kel-db load "$run"
step "Writing the report and its page" \
  sh -c './build/db/kel-db report "$1" --html "$2" >"$3"' _ "$run" "$out/demo.html" "$out/demo.report.txt"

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
