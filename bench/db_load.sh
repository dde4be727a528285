#!/usr/bin/env bash
# Measures `kel-db load` (rows/s) on the demo's run and on a large synthetic run, into SQLite
# and into PostgreSQL (a private cluster started in a temporary directory), next to the time
# `kel -R` took to write the same run.
#   bash bench/db_load.sh [synthetic records] [demo orders]   (default 1000000 and 2000)
set -euo pipefail
cd "$(dirname "$0")/.."
records=${1:-1000000}
orders=${2:-2000}
work=${KEL_BENCH_DIR:-/tmp/kel-db-bench}
build=build-release

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEL_TESTS=OFF >/dev/null
cmake --build "$build" --target kel kelwrite kel-demo kel-db >/dev/null
kel=$(pwd)/$build/driver/kel
kel_db=$(pwd)/$build/db/kel-db

rm -rf "$work" && mkdir -p "$work" && chmod 755 "$work"
now() { date +%s.%N; }

# --- a private PostgreSQL cluster, when the server is installed
pg=
bin=$(dirname "$(command -v initdb 2>/dev/null || ls /usr/lib/postgresql/*/bin/initdb 2>/dev/null | head -n1)")
if [ -x "$bin/initdb" ] && [ -x "$bin/pg_ctl" ]; then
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
  pg="host=$work/pgsock port=$port user=kel dbname=postgres"
else
  echo "PostgreSQL server not installed: SQLite only"
fi

# Wall time, and the CPU time (user + system) of kel or kel-db itself: on a shared machine the
# CPU time is the steadier figure (the PostgreSQL server's own work is not in it).
timed() {  # label rows command...
  local label=$1 rows=$2 t0 t1 cpu
  shift 2
  t0=$(now)
  /usr/bin/time -f '%U %S' -o "$work/cpu" "$@" >"$work/out" 2>"$work/err"
  t1=$(now)
  cpu=$(awk '{ print $1 + $2 }' "$work/cpu")
  [ "$rows" = - ] && rows=$(sed -n 's/.*: \([0-9]*\) rows.*/\1/p' "$work/out")
  awk -v l="$label" -v r="$rows" -v a="$t0" -v b="$t1" -v c="$cpu" 'BEGIN {
    printf "%-34s %7.2f s wall %7.2f s cpu", l, b - a, c
    if (r > 0) printf "  %8d rows  %8.0f rows/s (cpu %8.0f)", r, r / (b - a), r / c
    printf "\n" }'
}

measure() {  # name run_dir
  local name=$1 dir=$2
  timed "$name: kel -R" 0 "$kel" -R "$dir"
  rm -f "$dir/kel.db"
  timed "$name: kel-db load sqlite" - "$kel_db" load "$dir"
  timed "$name: kel-db load sqlite (reload)" - "$kel_db" load "$dir"
  if [ -n "$pg" ]; then
    timed "$name: kel-db load postgres" - "$kel_db" load "$dir" --pg "$pg"
    timed "$name: kel-db load postgres (reload)" - "$kel_db" load "$dir" --pg "$pg"
  fi
}

KEL_TRACE="1,$work,,,demo" "$build/tools/kel-demo/kel-demo" --orders "$orders" >/dev/null
measure demo "$work/demo"

# The synthetic mix writes query types 0 to 3; real statements carry p, b, c and e.
"$build/tools/kelwrite/kelwrite" --synthetic "$records" --seed 1 --print |
  awk '$1 == "Q" { split("112 98 99 101", t, " "); $3 = t[$3 + 1] } { print }' >"$work/synthetic.txt"
KEL_TRACE="1,$work,262144,,synthetic" "$build/tools/kelwrite/kelwrite" "$work/synthetic.txt"
measure synthetic "$work/synthetic"
