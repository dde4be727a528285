#!/usr/bin/env bash
# Measures `kel-db load` of a run into SQLite and into PostgreSQL (a private cluster started in a
# temporary directory): the current kel-db by both routes (its CSV files, and "direct": straight
# from the trace sets, no CSV written, to be set against `kel -R` plus a CSV load), and the
# kel-db of earlier commits built beside it and measured in the same run on the same files, by
# every route each knows. Next to them the floors of each database: the sqlite3 shell's .import
# and psql's \copy of the same rows (as CSV exported from the loaded tables, into tables of the
# same layout, summaries included, indexes built after the rows as kel-db builds them).
# Rows per second (the rows kel-db reports: every table but the summaries), wall and CPU time of
# the client (the PostgreSQL server's work is in the wall time only) and its peak RSS. The
# input: `kelwrite --synthetic N` replayed by `kel -R`, and the demo's run. Loads of the same
# route must store the same rows as the current kel-db's.
#   bash bench/db_load.sh [synthetic records] [demo orders]   (default 1000000 and 2000)
# Environment: KEL_BENCH_DIR (scratch, /tmp/kel-db-bench), KEL_BENCH_BEFORE (commits, separated
# by spaces, 136ec81 by default; empty to skip), KEL_BENCH_ROUNDS (each load this many times in
# turn, old and new alternating, 1 by default: the machine's noise shows in the spread).
set -euo pipefail
cd "$(dirname "$0")/.."
records=${1:-1000000}
orders=${2:-2000}
work=${KEL_BENCH_DIR:-/tmp/kel-db-bench}
before_revs=${KEL_BENCH_BEFORE-136ec81}
rounds=${KEL_BENCH_ROUNDS:-1}
build=build-release

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEL_TESTS=OFF >/dev/null
cmake --build "$build" --target kel kelwrite kel-demo kel-db >/dev/null
kel=$(pwd)/$build/driver/kel
# who=binary, and the routes each kel-db knows: one from trace sets came with its --csv.
loaders=()
declare -A routes
for rev in $before_revs; do
  dir=build-before/$rev src=build-before/$rev/src
  if [ ! -f "$dir/rev" ]; then
    rm -rf "$dir" && mkdir -p "$src"
    git archive "$rev" | tar -x -C "$src"
    echo "$rev" >"$dir/rev"
  fi
  cmake -S "$src" -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEL_TESTS=OFF >/dev/null
  cmake --build "$dir/build" --target kel-db >/dev/null
  loaders+=("$rev=$(pwd)/$dir/build/db/kel-db")
  routes[$rev]=csv
  [ -f "$src/db/db_sink.h" ] && routes[$rev]="csv direct"
done
loaders+=("now=$(pwd)/$build/db/kel-db")
routes[now]="csv direct"

rm -rf "$work" && mkdir -p "$work" && chmod 755 "$work"
now() { date +%s.%N; }
# A kel-db that knows both routes takes the CSV one only when asked.
route_flag() {  # who route
  if [ "$2" = csv ] && [ "${routes[$1]}" != csv ]; then echo --csv; fi
}

# --- a private PostgreSQL cluster, when the server is installed (as tests/db/postgres_test.cpp
# starts one)
pg=
bin=$(dirname "$(command -v initdb 2>/dev/null || ls /usr/lib/postgresql/*/bin/initdb 2>/dev/null | head -n1)")
if [ -x "$bin/initdb" ] && [ -x "$bin/pg_ctl" ] && command -v psql >/dev/null; then
  as=
  mkdir -p "$work/pg" "$work/pgsock"
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres "$work/pg" "$work/pgsock"
    as="runuser -u postgres --"
  fi
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  (cd / && $as "$bin/initdb" -D "$work/pg" -A trust -U kel --locale=C -E UTF8 --no-sync >/dev/null)
  (cd / && $as "$bin/pg_ctl" -D "$work/pg" -l "$work/pgsock/log" -w \
     -o "-k $work/pgsock -p $port -c listen_addresses=''" start >/dev/null)
  trap 'cd / && $as "$bin/pg_ctl" -D "$work/pg" -m fast -w stop >/dev/null' EXIT
  pg="host=$work/pgsock port=$port user=kel"
else
  echo "PostgreSQL server or psql not installed: SQLite only"
fi
fresh_pg() {  # name: an empty database, its conninfo on stdout
  PGOPTIONS='-c client_min_messages=warning' psql -q -X -v ON_ERROR_STOP=1 "$pg dbname=postgres" \
    -c "DROP DATABASE IF EXISTS $1" -c "CREATE DATABASE $1" >/dev/null
  echo "$pg dbname=$1"
}

# One line per measurement: wall and CPU time (user + system) of the client, rows/s on both,
# peak RSS of the client.
printf '%-10s %-27s %9s %8s %8s %10s %10s %9s\n' run what rows wall_s cpu_s rows/s rows/cpu_s peak_MB
timed() {  # run what rows command...
  local run=$1 what=$2 rows=$3 t0 t1
  shift 3
  t0=$(now)
  /usr/bin/time -f '%U %S %M' -o "$work/cpu" "$@" >"$work/out" 2>"$work/err" ||
    { echo "$run $what failed:"; cat "$work/err"; return 1; }
  t1=$(now)
  [ "$rows" = - ] && rows=$(sed -n 's/.*: \([0-9]*\) rows.*/\1/p' "$work/out")
  awk -v run="$run" -v w="$what" -v r="$rows" -v a="$t0" -v b="$t1" '{ c = $1 + $2
    printf "%-10s %-27s %9d %8.2f %8.2f %10.0f %10.0f %9.0f\n", run, w, r, b - a, c, r / (b - a),
      (c > 0 ? r / c : 0), $3 / 1024 }' "$work/cpu"
}

# Each load of a kind, old and new in turn, `rounds` times; every one into a fresh database, then
# a reload into the last of them.
measure() {  # name run_dir
  local name=$1 dir=$2 entry who loader route round db
  timed "$name" "kel -R" 0 "$kel" -R "$dir"
  for ((round = 0; round < rounds; ++round)); do
    for entry in "${loaders[@]}"; do
      who=${entry%%=*} loader=${entry#*=}
      for route in ${routes[$who]}; do
        db=$work/$who.$route.db
        rm -f "$db"
        timed "$name" "sqlite $who $route" - "$loader" load $(route_flag "$who" "$route") "$dir" --db "$db"
      done
    done
  done
  for entry in "${loaders[@]}"; do
    who=${entry%%=*} loader=${entry#*=}
    for route in ${routes[$who]}; do
      timed "$name" "sqlite $who $route reload" - "$loader" load $(route_flag "$who" "$route") "$dir" \
        --db "$work/$who.$route.db"
    done
  done

  # The floors' input: the rows the current CSV route loaded, as CSV, one file per table; the
  # same tables empty. The rows counted are those kel-db reports: summaries are not the run's.
  local ref=$work/now.csv.db tables t rows=0 n
  tables=$(sqlite3 "$ref" "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")
  rm -rf "$work/csv" && mkdir "$work/csv"
  for t in $tables; do
    sqlite3 -csv "$ref" "SELECT * FROM $t" >"$work/csv/$t.csv"
    n=$(sqlite3 "$ref" "SELECT count(*) FROM $t")
    case $t in summary_*) ;; *) rows=$((rows + n)) ;; esac
  done
  # A faster load stores the same rows as the current one by the same route: every table the
  # older kel-db has (an old one has no summaries).
  for entry in "${loaders[@]}"; do
    who=${entry%%=*}
    [ "$who" != now ] || continue
    for route in ${routes[$who]}; do
      db=$work/$who.$route.db
      for t in $(sqlite3 "$db" "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"); do
        cmp -s <(sqlite3 "$db" "SELECT * FROM $t" | LC_ALL=C sort) \
          <(sqlite3 "$work/now.$route.db" "SELECT * FROM $t" | LC_ALL=C sort) ||
          { echo "$name: table $t differs between $who and now ($route)"; return 1; }
      done
    done
  done
  {
    sqlite3 "$ref" "SELECT sql || ';' FROM sqlite_master WHERE type = 'table'"
    for t in $tables; do printf '.import --csv %s %s\n' "$work/csv/$t.csv" "$t"; done
    sqlite3 "$ref" "SELECT sql || ';' FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"
  } >"$work/import.sqlite"
  rm -f "$work/floor.db"
  timed "$name" "sqlite3 .import" "$rows" sqlite3 -bail "$work/floor.db" ".read $work/import.sqlite"

  [ -n "$pg" ] || return 0
  local conn
  for ((round = 0; round < rounds; ++round)); do
    for entry in "${loaders[@]}"; do
      who=${entry%%=*} loader=${entry#*=}
      for route in ${routes[$who]}; do
        conn=$(fresh_pg "kel_${who}_$route")
        timed "$name" "postgres $who $route" - "$loader" load $(route_flag "$who" "$route") "$dir" --pg "$conn"
      done
    done
  done
  for entry in "${loaders[@]}"; do
    who=${entry%%=*} loader=${entry#*=}
    for route in ${routes[$who]}; do
      timed "$name" "postgres $who $route reload" - "$loader" load $(route_flag "$who" "$route") "$dir" \
        --pg "$pg dbname=kel_${who}_$route"
    done
  done
  # The same tables, empty, in a schema of their own; indexes after the rows.
  conn="$pg dbname=kel_now_csv"
  {
    echo '\set ON_ERROR_STOP 1'
    echo 'SET client_min_messages = warning; DROP SCHEMA IF EXISTS floor CASCADE; CREATE SCHEMA floor;'
    for t in $tables; do printf 'CREATE TABLE floor.%s (LIKE public.%s);\n' "$t" "$t"; done
    for t in $tables; do printf "\\\\copy floor.%s FROM '%s' WITH (FORMAT csv)\n" "$t" "$work/csv/$t.csv"; done
    psql -q -X -At "$conn" -c "SELECT replace(indexdef, ' ON public.', ' ON floor.') || ';'
      FROM pg_indexes WHERE schemaname = 'public' AND indexname NOT LIKE '%_pkey'"
  } >"$work/import.psql"
  timed "$name" "psql \\copy" "$rows" psql -q -X "$conn" -f "$work/import.psql"
}

KEL_TRACE="1,$work,,,demo" "$build/tools/kel-demo/kel-demo" --orders "$orders" >/dev/null
measure demo "$work/demo"

KEL_TRACE="1,$work,262144,,synthetic" "$build/tools/kelwrite/kelwrite" --synthetic "$records" --seed 1
measure synthetic "$work/synthetic"
du -sh "$work/synthetic" | awk '{ print "synthetic run directory: " $1 }'
